# What the builds, tests, benchmarks and scripts need from Debian, in one
# place: install-deps.sh installs `packages`, and both it and check-deps.sh
# look for every entry of `tools`.
#
# A tool is "command:package" (a command looked up on PATH) or
# "/absolute/file:package" (a header, library or source tree the builds
# use). The package named there is the one to install when it is missing.

packages=(
  cmake make g++ g++-multilib            # host and 32-bit builds
  g++-mingw-w64-x86-64-posix             # the Windows build
  wine wine64                            # Windows tests ('wine' on PATH comes from the package wine)
  qemu-user                              # 32-bit tests
  googletest libgtest-dev                # test framework, built from source per preset
  libxml2-dev                            # the setup tool
  clang libclang-rt-dev                  # the setup tool's fuzzer
  acl                                    # the setup tool's tests of kept ACLs
)

tools=(
  cmake:cmake ctest:cmake make:make
  gcc:g++ g++:g++ cc:g++ c++:g++
  nm:g++ objdump:g++
  /usr/lib/gcc/x86_64-linux-gnu/12/32/libstdc++.a:g++-multilib
  /usr/include/x86_64-linux-gnu/gnu/stubs-32.h:g++-multilib
  x86_64-w64-mingw32-gcc-posix:g++-mingw-w64-x86-64-posix
  x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix
  x86_64-w64-mingw32-windres:g++-mingw-w64-x86-64-posix
  x86_64-w64-mingw32-objdump:g++-mingw-w64-x86-64-posix
  x86_64-w64-mingw32-nm:g++-mingw-w64-x86-64-posix
  wine:wine wineserver:wine64
  qemu-i386:qemu-user
  /usr/src/googletest/CMakeLists.txt:googletest
  /usr/include/gtest/gtest.h:libgtest-dev
  /usr/include/libxml2/libxml/parser.h:libxml2-dev
  clang:clang clang++:clang
  /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a:libclang-rt-dev
  setfacl:acl getfacl:acl
)
