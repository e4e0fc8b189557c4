# Warnings, sanitizers and runtime linkage shared by every target.
add_compile_options(-Wall -Wextra -Wno-unused-parameter)

if(VELMORA_SANITIZE)
  add_compile_options(-fsanitize=${VELMORA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VELMORA_SANITIZE})
endif()

if(WIN32)
  # MinGW: no libstdc++/libgcc/winpthread DLLs beside our binaries, only system DLLs.
  add_link_options(-static -static-libgcc -static-libstdc++)
elseif(VELMORA_STATIC_RUNTIME)
  add_link_options(-static-libstdc++ -static-libgcc)
endif()
