# What `cmake --install` puts in place (the archives hold it and find_package(qel_icon_stamp) finds
# it), and with QEL_PACKAGE the release archives; included by the top-level list file once every
# target is defined.

if(QEL_INSTALL)
  # The Windows library is built by mingw-w64 and links only into mingw-w64 programs; the package
  # says so to a game built with another compiler (see the package configuration file).
  if(MINGW)
    set(QEL_LIBRARY_TOOLCHAIN mingw)
  else()
    set(QEL_LIBRARY_TOOLCHAIN "${CMAKE_CXX_COMPILER_ID}")
  endif()
  install(TARGETS icon_stamp icon_stamp_shared qel_icon_stamp EXPORT qel_icon_stampTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  if(QEL_MSVC_IMPORT_LIBRARY)
    install(FILES ${QEL_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  install(EXPORT qel_icon_stampTargets NAMESPACE qel::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qel_icon_stamp)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qel_icon_stampConfig.cmake.in
    ${PROJECT_BINARY_DIR}/qel_icon_stampConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qel_icon_stamp)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/qel_icon_stampConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  # The C# binding, for Unity and .NET games: beside the README in a Windows archive, with the
  # package's other shared files elsewhere.
  if(WIN32)
    set(QEL_INSTALL_BINDINGSDIR bindings)
  else()
    set(QEL_INSTALL_BINDINGSDIR ${CMAKE_INSTALL_DATADIR}/qel_icon_stamp/bindings)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/QelIconStamp.cs DESTINATION ${QEL_INSTALL_BINDINGSDIR})
  # The Rust crate, file by file: what a build of it leaves in its folder (Cargo.lock, target/)
  # stays out.
  set(rust ${PROJECT_SOURCE_DIR}/bindings/rust)
  install(FILES ${rust}/Cargo.toml ${rust}/README.md ${rust}/build.rs DESTINATION ${QEL_INSTALL_BINDINGSDIR}/rust)
  install(FILES ${rust}/src/lib.rs ${rust}/src/raw.rs DESTINATION ${QEL_INSTALL_BINDINGSDIR}/rust/src)
  install(FILES ${rust}/examples/quick_start.rs DESTINATION ${QEL_INSTALL_BINDINGSDIR}/rust/examples)
  install(FILES ${rust}/tests/calls.rs DESTINATION ${QEL_INSTALL_BINDINGSDIR}/rust/tests)
  install(FILES ${PROJECT_BINARY_DIR}/qel_icon_stampConfig.cmake
    ${PROJECT_BINARY_DIR}/qel_icon_stampConfigVersion.cmake
    ${PROJECT_SOURCE_DIR}/cmake/qel_icon_stamp_copy_beside.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qel_icon_stamp)
endif()

if(QEL_PACKAGE)
  # A Windows archive opens on its README and licence; elsewhere they go where documents go.
  if(WIN32)
    set(QEL_INSTALL_DOCDIR .)
  else()
    set(QEL_INSTALL_DOCDIR ${CMAKE_INSTALL_DOCDIR})
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${QEL_INSTALL_DOCDIR})
  if(EXISTS ${PROJECT_SOURCE_DIR}/docs)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${QEL_INSTALL_DOCDIR}/docs)
  endif()
  # The examples a game developer builds from the archive (see examples/), with the tool-chain
  # files their cross builds name.
  install(FILES ${PROJECT_SOURCE_DIR}/examples/quick_start/quick_start.c DESTINATION ${QEL_INSTALL_DOCDIR}/examples/quick_start)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/csharp/StampGame.cs DESTINATION ${QEL_INSTALL_DOCDIR}/examples/csharp)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/cmake_game/CMakeLists.txt DESTINATION ${QEL_INSTALL_DOCDIR}/examples/cmake_game)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/sample.ico DESTINATION ${QEL_INSTALL_DOCDIR}/examples)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/mingw-x86_64.cmake ${CMAKE_CURRENT_LIST_DIR}/mingw-i686.cmake
    ${CMAKE_CURRENT_LIST_DIR}/clang-mingw-x86_64.cmake ${CMAKE_CURRENT_LIST_DIR}/mingw-find-root.cmake
    DESTINATION ${QEL_INSTALL_DOCDIR}/toolchains)
  install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/wine.sh DESTINATION ${QEL_INSTALL_DOCDIR}/toolchains)
  include(${PROJECT_SOURCE_DIR}/cmake/QelPackage.cmake)
endif()
