# The Windows zip: both programs, their manual pages as plain text, the
# README, the licence and the sample in text form, side by side in one
# folder. `cpack` in a Windows build directory makes it.
find_program(VX_GROFF groff REQUIRED)

# A manual page as plain text (no overstriking, no escapes), as a reader
# without man sees it.
function(vx_install_man_text page)
  set(out ${CMAKE_BINARY_DIR}/man-text/${page}.txt)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man-text
    COMMAND ${VX_GROFF} -man -Tascii -P-c -P-b -P-u ${PROJECT_SOURCE_DIR}/man/${page}.1 > ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.1 VERBATIM)
  add_custom_target(man_text_${page} ALL DEPENDS ${out})
  install(FILES ${out} DESTINATION .)
endfunction()
vx_install_man_text(vxcustom)
vx_install_man_text(vxpanel)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)

# Called before include(CPack): the zip in place of the .tar.gz and .deb.
macro(vx_windows_package)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-windows-x86_64)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX "")  # the folder itself, no /usr in it
endmacro()
