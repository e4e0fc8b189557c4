cmake_minimum_required(VERSION 3.25)
# 32-bit Linux: what the library imports must use 64-bit file offsets and
# 64-bit time, so that a log past 2 GiB and dates past 2038 work.
#   cmake -DLIBRARY=<libvelmora.so> -DARCHIVES=<our archives;...> -DNM=<nm> -P check_wide_time.cmake
#
# Our own objects may import none of the 32-bit forms below. The linked
# library may import only those that the static C++ runtime still uses:
#   open           random_device opening /dev/urandom
#   clock_gettime  steady_clock (monotonic: counts from boot, not from 1970)
#   gettimeofday   relative timeouts of the runtime's futex waits
#   nanosleep      sleep_for with short durations
#   stat64 lstat64 fstat64 utimensat
#                  std::filesystem and file streams: 64-bit sizes, but
#                  32-bit file times (a file stamped after 2038 fails with
#                  EOVERFLOW there)
set(narrow
  fopen freopen fseeko ftello fgetpos fsetpos tmpfile
  open openat creat lseek truncate ftruncate mmap pread pwrite
  stat fstat lstat fstatat stat64 fstat64 lstat64 fstatat64 statfs fstatfs statvfs fstatvfs
  readdir readdir_r scandir alphasort glob fts_open ftw nftw
  getrlimit setrlimit posix_fadvise posix_fallocate sendfile
  time localtime localtime_r gmtime gmtime_r mktime timegm ctime ctime_r difftime
  clock_gettime clock_settime clock_getres clock_nanosleep gettimeofday settimeofday
  nanosleep utime utimes utimensat futimens futimes
  pthread_cond_timedwait pthread_mutex_timedlock pthread_rwlock_timedwrlock
  pthread_rwlock_timedrdlock sem_timedwait select pselect ppoll
  sched_rr_get_interval timer_settime timer_gettime timerfd_settime timerfd_gettime)
set(runtime_only open clock_gettime gettimeofday nanosleep stat64 lstat64 fstat64 utimensat)

function(undefined_symbols out)
  execute_process(COMMAND ${NM} ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${ARGN} failed (${rc}): ${err}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^ +U ([^ @]+)")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

set(faults "")
undefined_symbols(ours ${ARCHIVES})
foreach(name IN LISTS ours)
  if(name IN_LIST narrow)
    list(APPEND faults "our code imports ${name}")
  endif()
endforeach()
undefined_symbols(linked -D ${LIBRARY})
foreach(name IN LISTS linked)
  if(name IN_LIST narrow AND NOT name IN_LIST runtime_only)
    list(APPEND faults "the library imports ${name}")
  endif()
endforeach()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "32-bit file offset or time forms:\n  ${text}")
endif()
message(STATUS "no 32-bit file offset or time forms beyond the C++ runtime's")
