# Cross build for the hub: 32-bit ARM (Debian armhf) with Debian's
# arm-linux-gnueabihf cross compiler and the :armhf multiarch libraries
# (scripts/install-deps --armhf installs both).
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
#
# Test programs run under qemu-arm (user-mode emulation, no binfmt handler
# needed): CTest and test discovery put the emulator in front of them.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ADAX_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${ADAX_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ADAX_CROSS_TRIPLET}-g++)
# Multiarch: the libraries, their CMake packages and pkg-config files live
# under /usr/lib/arm-linux-gnueabihf beside the build machine's own.
set(CMAKE_LIBRARY_ARCHITECTURE ${ADAX_CROSS_TRIPLET})
set(CMAKE_STRIP /usr/bin/${ADAX_CROSS_TRIPLET}-strip CACHE FILEPATH "Strip for the target")
set(CMAKE_OBJCOPY /usr/bin/${ADAX_CROSS_TRIPLET}-objcopy CACHE FILEPATH "Objcopy for the target")

# Programs come from the build machine; libraries, headers and packages only
# from the target's directories (headers are shared between architectures).
set(CMAKE_FIND_ROOT_PATH /usr/${ADAX_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${ADAX_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The emulator takes the loader and every library from the :armhf packages
# (the multiarch directories under /). The cross compiler's own copies under
# /usr/arm-linux-gnueabihf are for linking only: they are an older build of
# glibc than the :armhf packages, and a process that mixes the two crashes as
# soon as it starts a thread.
find_program(ADAX_QEMU_ARM qemu-arm)
if(NOT ADAX_QEMU_ARM)
  set(ADAX_QEMU_ARM /usr/bin/qemu-arm)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${ADAX_QEMU_ARM} -L /)
