# Install rules and packages.
#
# Linux: `cmake --install` puts the program in bin/, its manual page dravo(1) in
# share/man/man1 and its bash, zsh and fish completion scripts where those shells
# look under the prefix; the scripts are made by running the built program, so they
# are never out of step with it. The manual page is made by scdoc from
# docs/dravo.1.scd. `cpack -G DEB` makes a Debian package whose run-time dependencies
# dpkg-shlibdeps computes.
#
# Windows (cross-built): `cpack -G ZIP` makes dravo-<version>-windows-x86_64.zip
# holding the exe, the guide for Windows users (docs/windows-guide.txt as README.txt,
# with Windows line ends), LICENSES.txt (the licences of the libraries linked into the
# exe) and the PowerShell completion script. The build machine
# cannot run the exe, so scripts/build-windows.sh makes that script under wine first
# (${DRAVO_PS1_COMPLETION}).
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_PACKAGE_NAME dravo)
set(CPACK_PACKAGE_VENDOR "The dravo developers")
set(CPACK_PACKAGE_CONTACT "dravo developers <dravo@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(DRAVO_PS1_COMPLETION ${CMAKE_CURRENT_BINARY_DIR}/completions/dravo.ps1)
  install(TARGETS dravo RUNTIME DESTINATION .)
  configure_file(docs/windows-guide.txt ${CMAKE_CURRENT_BINARY_DIR}/doc/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc/README.txt DESTINATION .)
  include(cmake/notices.cmake)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc/LICENSES.txt DESTINATION .)
  install(FILES ${DRAVO_PS1_COMPLETION} DESTINATION . RENAME dravo-completion.ps1 OPTIONAL)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "dravo-${PROJECT_VERSION}-windows-x86_64")
  include(CPack)
  return()
endif()

install(TARGETS dravo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(NOT CMAKE_CROSSCOMPILING)
  set(DRAVO_COMPLETION_DIR ${CMAKE_CURRENT_BINARY_DIR}/completions)
  set(DRAVO_COMPLETIONS)
  foreach(shell IN ITEMS bash zsh fish)
    set(out ${DRAVO_COMPLETION_DIR}/dravo.${shell})
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${DRAVO_COMPLETION_DIR}
      COMMAND ${CMAKE_COMMAND} -DOUT=${out} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/run_to_file.cmake
              -- $<TARGET_FILE:dravo> completion ${shell}
      DEPENDS dravo ${CMAKE_CURRENT_SOURCE_DIR}/cmake/run_to_file.cmake
      COMMENT "Completion script for ${shell}"
      VERBATIM)
    list(APPEND DRAVO_COMPLETIONS ${out})
  endforeach()
  add_custom_target(dravo_completions ALL DEPENDS ${DRAVO_COMPLETIONS})
  install(FILES ${DRAVO_COMPLETION_DIR}/dravo.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME dravo)
  # zsh: a system zsh (Debian's) searches vendor-completions for what packages put
  # under /usr, and site-functions under any other prefix (/usr/local is in its default
  # fpath). The prefix is known only when installing (`--prefix`, cpack), so the folder
  # is chosen then.
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(dravo_zsh_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions\")
    else()
      set(dravo_zsh_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/site-functions\")
    endif()
    file(INSTALL DESTINATION \"\${dravo_zsh_dir}\" TYPE FILE RENAME _dravo
         FILES \"${DRAVO_COMPLETION_DIR}/dravo.zsh\")")
  install(FILES ${DRAVO_COMPLETION_DIR}/dravo.fish
          DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d RENAME dravo.fish)
endif()

# The manual page and the Debian package's changelog, compressed as Debian wants them.
set(DRAVO_DEB_VERSION "${PROJECT_VERSION}-1")
string(TIMESTAMP DRAVO_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(DRAVO_DOC_DIR ${CMAKE_CURRENT_BINARY_DIR}/doc)
configure_file(packaging/changelog.in ${DRAVO_DOC_DIR}/changelog.Debian @ONLY)
configure_file(docs/dravo.1.scd ${DRAVO_DOC_DIR}/dravo.1.scd @ONLY)
find_program(DRAVO_GZIP gzip REQUIRED)
find_program(DRAVO_SCDOC scdoc REQUIRED)
set(DRAVO_RUN_TO_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/run_to_file.cmake)
add_custom_command(
  OUTPUT ${DRAVO_DOC_DIR}/dravo.1
  COMMAND ${CMAKE_COMMAND} -DOUT=${DRAVO_DOC_DIR}/dravo.1 -DIN=${DRAVO_DOC_DIR}/dravo.1.scd
          -P ${DRAVO_RUN_TO_FILE} -- ${DRAVO_SCDOC}
  DEPENDS ${DRAVO_DOC_DIR}/dravo.1.scd ${DRAVO_RUN_TO_FILE}
  COMMENT "Manual page dravo(1)"
  VERBATIM)
foreach(doc IN ITEMS changelog.Debian dravo.1)
  add_custom_command(
    OUTPUT ${DRAVO_DOC_DIR}/${doc}.gz
    COMMAND ${CMAKE_COMMAND} -DOUT=${DRAVO_DOC_DIR}/${doc}.gz -DIN=${DRAVO_DOC_DIR}/${doc}
            -P ${DRAVO_RUN_TO_FILE} -- ${DRAVO_GZIP} -9nc
    DEPENDS ${DRAVO_DOC_DIR}/${doc} ${DRAVO_RUN_TO_FILE}
    VERBATIM)
endforeach()
add_custom_target(dravo_doc ALL DEPENDS ${DRAVO_DOC_DIR}/changelog.Debian.gz ${DRAVO_DOC_DIR}/dravo.1.gz)
install(FILES ${DRAVO_DOC_DIR}/dravo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${DRAVO_DOC_DIR}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/copyright README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The synopsis line comes from the summary; this is the extended description only.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "dravo is a small console tool for build pipelines. Its zip command packs
a directory tree into one ZIP archive; its upload command publishes a file to
a raw repository of an artifact repository server, under its version and
under latest. A manual page and completion scripts for bash, zsh and fish
are included.")
include(CPack)
