# Two Debian packages from one build (cmake --build --preset default --target package, or
# scripts/packages.sh): kalvento (the desktop program) and kalvento-dbservice (the data
# service). Dependencies come from dpkg-shlibdeps over the installed programs, plus the
# fonts and translations the program needs at run time; nothing of the tests is installed.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kalvento)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kalvento")
set(CPACK_PACKAGE_CONTACT "Kalvento maintainers <kalvento@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Exam affairs of schools and districts")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL client dbservice)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME kalvento)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION education)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
  "Kalvento desktop program for a school's exam office\n Students, exam rooms, admission tickets and the print of the exam documents,\n against the district's data service.")
# Chinese texts on screen and in reports (Song, Hei and Kai faces), Qt's own dialogs in
# Chinese. The rest comes from dpkg-shlibdeps.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "fonts-noto-cjk, fonts-arphic-ukai, qt6-translations-l10n")

set(CPACK_DEBIAN_DBSERVICE_PACKAGE_NAME kalvento-dbservice)
set(CPACK_DEBIAN_DBSERVICE_PACKAGE_SECTION net)
set(CPACK_COMPONENT_DBSERVICE_DESCRIPTION
  "Kalvento data service for the exam offices\n Serves the exam data (SQLite or PostgreSQL) to the Kalvento desktop programs,\n with a sign-in gate and grants; runs as the system unit kalvento-dbservice.")
set(CPACK_DEBIAN_DBSERVICE_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_DBSERVICE_PACKAGE_CONTROL_EXTRA
  "${CMAKE_SOURCE_DIR}/packaging/dbservice/postinst;${CMAKE_SOURCE_DIR}/packaging/dbservice/prerm;${CMAKE_SOURCE_DIR}/packaging/dbservice/postrm;${CMAKE_SOURCE_DIR}/packaging/dbservice/conffiles")

include(CPack)
