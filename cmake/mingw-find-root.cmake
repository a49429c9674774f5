# What every mingw-w64 tool-chain file of ours shares: programs come from the host, libraries,
# headers and packages only from the target's root (QEL_MINGW_TRIPLE), so a host library or a
# native package of ours is never taken for a Windows one.
set(CMAKE_FIND_ROOT_PATH /usr/${QEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
