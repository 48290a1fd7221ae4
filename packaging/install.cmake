# Install rules (GNUInstallDirs) and the Debian package that CPack makes from
# them: the five programs, their man pages, the README, the licence and the
# bash completions of depack and depackfs. Tests, benchmarks, fuzz targets and the test
# image writer are not installed.
include(GNUInstallDirs)

set(KIT_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KIT_MAN_DIR ${CMAKE_CURRENT_SOURCE_DIR}/man)

# Man pages get the kit's version in their footer (@PROJECT_VERSION@ in the
# source) and are installed compressed, as man(1) and Debian expect; -n
# keeps the name and time out of the gzip header so the package is
# reproducible.
find_program(KIT_GZIP gzip REQUIRED)
set(kit_man_outputs "")
foreach(program IN LISTS KIT_PROGRAMS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  set(page ${KIT_MAN_DIR}/${program}.1)
  if(TARGET ${program} AND EXISTS ${page})
    set(made ${CMAKE_CURRENT_BINARY_DIR}/man/${program}.1)
    configure_file(${page} ${made} @ONLY)
    set(out ${made}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${KIT_GZIP} -9nc ${made} > ${out}
      DEPENDS ${made} VERBATIM)
    list(APPEND kit_man_outputs ${out})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()

# The Debian changelog, compressed the same way.
set(kit_changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${kit_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
  COMMAND ${KIT_GZIP} -9nc ${KIT_PACKAGING_DIR}/changelog > ${kit_changelog}
  DEPENDS ${KIT_PACKAGING_DIR}/changelog VERBATIM)
add_custom_target(kit_docs ALL DEPENDS ${kit_man_outputs} ${kit_changelog})

# The README for those who have the programs installed; the source tree's
# README.md describes building and the layout of the sources.
install(FILES ${KIT_PACKAGING_DIR}/README.installed.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.md)
install(FILES LICENSE ${KIT_PACKAGING_DIR}/copyright ${kit_changelog}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(TARGET depack)
  install(FILES ${KIT_PACKAGING_DIR}/depack.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME depack)
endif()
if(TARGET depackfs)
  install(FILES ${KIT_PACKAGING_DIR}/depackfs.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME depackfs)
endif()

# cpack -G DEB, from the build directory.
set(CPACK_PACKAGE_NAME fwkit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the firmware build kit authors")
set(CPACK_PACKAGE_CONTACT "Firmware build kit authors <fwkit-maintainers@lists.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tools that prepare the firmware of embedded ARM Linux devices")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# depackfs mounts for ordinary users through fusermount3.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "binutils-arm-linux-gnueabi, bash-completion")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
file(READ ${KIT_PACKAGING_DIR}/description kit_description)
string(STRIP "${kit_description}" kit_description)  # CPack puts the summary line first
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${kit_description}")
include(CPack)

# The package is built, unpacked and run by the test suite (native normal
# builds only: sanitizer, 32-bit and cross builds are not what a package
# ships, and the host's dpkg-shlibdeps cannot read another machine's programs).
if(KIT_BUILD_TESTS AND NOT KIT_USE_ASAN AND NOT KIT_USE_TSAN AND NOT KIT_FUZZ)
  find_program(KIT_MANDOC mandoc)
  if(KIT_MANDOC)
    foreach(program IN LISTS KIT_PROGRAMS)
      if(TARGET ${program} AND EXISTS ${KIT_MAN_DIR}/${program}.1)
        add_test(NAME man_lint_${program}
                 COMMAND ${KIT_PACKAGING_DIR}/lint-man.sh ${KIT_MANDOC} ${CMAKE_CURRENT_BINARY_DIR}/man/${program}.1)
        set_tests_properties(man_lint_${program} PROPERTIES LABELS package)
      endif()
    endforeach()
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND NOT CMAKE_CROSSCOMPILING AND "depack" IN_LIST KIT_PROGRAMS AND "sealimg" IN_LIST KIT_PROGRAMS
     AND "modpare" IN_LIST KIT_PROGRAMS AND "imgweld" IN_LIST KIT_PROGRAMS)
    add_test(NAME package_deb
             COMMAND ${KIT_PACKAGING_DIR}/test-package.sh ${CMAKE_CURRENT_BINARY_DIR}
                     ${CMAKE_CURRENT_BINARY_DIR}/package-test)
    set_tests_properties(package_deb PROPERTIES LABELS package RUN_SERIAL TRUE TIMEOUT 600)
  endif()
endif()
