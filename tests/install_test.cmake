# The install test installs this very build into a temporary prefix and
# builds a small C host against it, with the sanitizers of this build.
set(dib_thirdparty_flags "")
if(DIB_SANITIZE)
  set(dib_thirdparty_flags "-fsanitize=address,undefined")
elseif(DIB_TSAN)
  set(dib_thirdparty_flags "-fsanitize=thread")
endif()
target_compile_definitions(install_test PRIVATE
  DIB_BUILD_DIR="${CMAKE_BINARY_DIR}"
  DIB_CMAKE="${CMAKE_COMMAND}"
  DIB_C_COMPILER="${CMAKE_C_COMPILER}"
  DIB_THIRDPARTY_SOURCE="${CMAKE_CURRENT_SOURCE_DIR}/thirdparty/decode.c"
  DIB_THIRDPARTY_FLAGS="${dib_thirdparty_flags}"
  DIB_VERSION="${PROJECT_VERSION}"
  DIB_SOVERSION="${PROJECT_VERSION_MAJOR}"
  DIB_BINDIR="${CMAKE_INSTALL_BINDIR}"
  DIB_LIBDIR="${CMAKE_INSTALL_LIBDIR}"
  DIB_INCLUDEDIR="${CMAKE_INSTALL_INCLUDEDIR}"
  DIB_MANDIR="${CMAKE_INSTALL_MANDIR}"
  DIB_MODULEDIR="${DIB_INSTALL_MODULEDIR}")
