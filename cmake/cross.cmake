# A cross build for a Debian architecture, from the tool and library tree
# scripts/test-cross.sh unpacks: KIT_CROSS_TOOLS holds the cross compiler
# (its own /usr layout), KIT_CROSS_ROOT the target's libraries (a Debian
# multiarch root), KIT_CROSS_TRIPLET names the target. Programs run under
# qemu-user (KIT_CROSS_EMULATOR).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $ENV{KIT_CROSS_PROCESSOR})
set(tools $ENV{KIT_CROSS_TOOLS})
set(root $ENV{KIT_CROSS_ROOT})
set(triplet $ENV{KIT_CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${tools}/usr/bin/${triplet}-gcc-12)
set(CMAKE_CXX_COMPILER ${tools}/usr/bin/${triplet}-g++-12)
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})
set(CMAKE_FIND_ROOT_PATH ${root} ${tools}/usr/${triplet} $ENV{KIT_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(libs ${root}/usr/lib/${triplet} ${root}/lib/${triplet} ${tools}/usr/${triplet}/lib)
string(JOIN ":" rpath ${libs})
set(CMAKE_C_FLAGS_INIT "-idirafter ${root}/usr/include/${triplet} -idirafter ${root}/usr/include")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
# The programs name the cross runtime's loader and find the target's
# libraries by an RPATH (which, unlike RUNPATH, also serves the libraries'
# own dependencies), so qemu-user runs them with no further settings.
file(GLOB loader ${tools}/usr/${triplet}/lib/ld*.so.*)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${root}/usr/lib/${triplet} -L${root}/lib/${triplet} -Wl,--disable-new-dtags -Wl,-rpath,${rpath} -Wl,-rpath-link,${rpath} -Wl,--dynamic-linker=${loader}")
set(CMAKE_CROSSCOMPILING_EMULATOR $ENV{KIT_CROSS_EMULATOR})
set(ENV{PKG_CONFIG_LIBDIR} ${root}/usr/lib/${triplet}/pkgconfig:${root}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${root})
