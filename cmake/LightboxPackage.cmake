# `cpack -G DEB` in the build folder: a Debian package of the eight tools and their models, laid
# out as the install rules put them (/usr/bin, /usr/share/lightbox/models). Depends comes from the
# shared libraries the tools link (dpkg-shlibdeps, from dpkg-dev), and libheif's package, which
# they open only when a HEIF file comes.
set(CPACK_PACKAGE_NAME lightbox-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Command-line image tools of the lightbox photo editor")
set(CPACK_PACKAGE_DESCRIPTION "Eight command-line image tools (cutout-alpha, framesift, lightgraft,
sensor-unpack, tonescan, figurecontrast, proofsheet, sizeclamp) that a photo-editing application
starts as child processes, with the vision models they use.")
set(CPACK_PACKAGE_CONTACT "lightbox maintainers <lightbox@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The captions need a Helvetica-like font; fontconfig finds URW's Nimbus Sans from this package.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-urw-base35, ${LB_HEIF_PACKAGE}")
# The models are large and barely compress: fast gzip rather than slow xz.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
include(CPack)
