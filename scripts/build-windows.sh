#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Cross-builds km305 for Windows (x86_64, mingw-w64) on this Debian 12 machine and makes the portable
# folder: km305.exe, the Qt and mingw DLLs it loads, the plugins it needs, zipped.
#
#   bash scripts/build-windows.sh            # deps (cached), configure, build, portable folder + zip
#   bash scripts/build-windows.sh --test     # the same, then the Windows tests under Wine (ctest)
#
# Environment:
#   KM305_WIN_DEPS  where the unpacked Qt, the Debian sources and the cross-built libraries live
#                   (default build-win-deps/; CI keeps them in /var/tmp/km305-win-deps between runs)
#   KM305_WIN_QT    the Qt archive's folder (default ../shared/windows/net-sql: archive + SHA256SUMS; the
#                   Qt with Network, so km305 serve is built too)
#   KM305_WIN_BUILD the build folder (default build-win/)
# Everything it installs comes from Debian with apt-get; the sources of hidapi, libxml2, zlib,
# libxlsxwriter and SQLite come from Debian's source packages (apt-get source, through a private
# deb-src list that leaves the system's apt configuration alone).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
deps=${KM305_WIN_DEPS:-$root/build-win-deps}
qtdir=${KM305_WIN_QT:-$root/../shared/windows/net-sql}
build=${KM305_WIN_BUILD:-$root/build-win}
jobs=${KM305_JOBS:-2}
run_tests=0
[ "${1:-}" = --test ] && run_tests=1
triple=x86_64-w64-mingw32
gccver=12-posix

step() { echo "== windows: $*" >&2; }

# --- packages ------------------------------------------------------------------------------------
# The posix flavour: std::thread and std::mutex need winpthreads; Qt was built with it too.
# fonts-wine: the fonts Windows programs expect (Tahoma, ...), so widgets lay out as on Windows.
# tcl: SQLite's source makes its single-file sqlite3.c with tclsh.
PKGS=(g++-mingw-w64-x86-64-posix wine64 fonts-wine ninja-build cmake dpkg-dev binutils-mingw-w64-x86-64 tcl)
missing=()
for p in "${PKGS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    step "installing ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

mkdir -p "$deps"

# --- Qt: unpacked once per archive ---------------------------------------------------------------
qt_sha=$(awk '/qt6-win-mingw-6.4.2.tar.gz/ {print $1}' "$qtdir/SHA256SUMS")
# One folder per Qt archive for the Qt and what is built against it, so builds with the other Qt
# (another branch, another worktree) keep theirs; the Debian sources are shared.
work=$deps/qt-${qt_sha:0:16}
mkdir -p "$work"
if [ "$(cat "$work/qt.sha256" 2>/dev/null)" != "$qt_sha" ]; then
    step "checking and unpacking the Qt archive"
    (cd "$qtdir" && sha256sum --quiet -c SHA256SUMS)
    rm -rf "$work/qt6-win-mingw" "$work/qt.sha256"
    tar xzf "$qtdir/qt6-win-mingw-6.4.2.tar.gz" -C "$work"
    echo "$qt_sha" >"$work/qt.sha256"
fi
qt=$work/qt6-win-mingw

# --- Debian sources: hidapi (its Windows backend is compiled into device/), libxml2 -----------------
aptsrc=$deps/apt-src
apt_opts=(-o "Dir::Etc::SourceList=$aptsrc/src.sources" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$aptsrc/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
          -o APT::Sandbox::User=root)
fetch_source() { # package, folder glob it unpacks to
    local pkg=$1 want=$2
    if ! compgen -G "$deps/src/$want" >/dev/null; then
        if [ ! -d "$aptsrc/lists" ]; then
            mkdir -p "$aptsrc/lists/partial"
            cat >"$aptsrc/src.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
            apt-get "${apt_opts[@]}" update -qq
        fi
        step "apt-get source $pkg"
        mkdir -p "$deps/src"
        (cd "$deps/src" && apt-get "${apt_opts[@]}" source -qq "$pkg" >/dev/null)
    fi
    compgen -G "$deps/src/$want" | head -n1
}
hidapi_src=$(fetch_source hidapi 'hidapi-0.13*')
libxml2_src=$(fetch_source libxml2 'libxml2-2.9*')
libxlsxwriter_src=$(fetch_source libxlsxwriter 'libxlsxwriter-1.*')
# bookworm's own zlib (the security archive's copy is not kept as source there)
zlib_src=$(fetch_source zlib=1:1.2.13.dfsg-1 'zlib-1.2.13*')
sqlite_src=$(fetch_source sqlite3 'sqlite3-3.*')

# --- cross-built static libraries: libxml2 (minimal: no iconv, zlib, lzma, network), zlib and
# libxlsxwriter (with its own minizip) for the .xlsx export, SQLite for the station database, and
# GoogleTest. None of them exports a function from the programs: libxml2 is compiled as the static
# library it is (LIBXML_STATIC), SQLite without SQLITE_API's export. ---------------------------------
prefix=$work/prefix
prefix_key="static-2 $qt_sha $(basename "$libxml2_src") $(basename "$sqlite_src") $(basename "$zlib_src") $(basename "$libxlsxwriter_src") gtest-$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || echo none) $(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)"
if [ "$(cat "$work/prefix.key" 2>/dev/null)" != "$prefix_key" ]; then
    rm -rf "$prefix" "$work/build-libxml2" "$work/build-gtest" "$work/build-xlsx" "$work/build-sqlite" "$work/prefix.key"
    step "cross-building libxml2 from $(basename "$libxml2_src")"
    cmake -G Ninja -S "$libxml2_src" -B "$work/build-libxml2" -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/mingw-w64-posix.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
        -DCMAKE_C_FLAGS=-DLIBXML_STATIC \
        -DLIBXML2_WITH_ICONV=OFF -DLIBXML2_WITH_ICU=OFF -DLIBXML2_WITH_LZMA=OFF -DLIBXML2_WITH_ZLIB=OFF \
        -DLIBXML2_WITH_PYTHON=OFF -DLIBXML2_WITH_PROGRAMS=OFF -DLIBXML2_WITH_TESTS=OFF \
        -DLIBXML2_WITH_HTTP=OFF -DLIBXML2_WITH_FTP=OFF -DLIBXML2_WITH_MODULES=OFF -DLIBXML2_WITH_DEBUG=OFF \
        -DLIBXML2_WITH_THREADS=ON >/dev/null
    cmake --build "$work/build-libxml2" -j"$jobs" >/dev/null
    cmake --install "$work/build-libxml2" >/dev/null
    # A static libxml2: its users need LIBXML_STATIC and its system libraries on the plain link line.
    pc=$prefix/lib/pkgconfig/libxml-2.0.pc
    private=$(sed -n 's/^Libs.private: *//p' "$pc")
    sed -i -e "s|^Libs: \(.*\)|Libs: \1 $private|" -e 's|^Cflags: \(.*\)|Cflags: \1 -DLIBXML_STATIC|' "$pc"
    step "cross-building zlib from $(basename "$zlib_src")"
    rm -rf "$work/build-zlib" && cp -a "$zlib_src" "$work/build-zlib"
    # The library's own sources, as its Makefiles list them (Debian's source drops win32/).
    (cd "$work/build-zlib" && for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback \
        inffast inflate inftrees trees uncompr zutil; do
        $triple-gcc-posix -O2 -c $c.c -o $c.o
    done && $triple-ar rcs libz.a ./*.o)
    mkdir -p "$prefix/include" "$prefix/lib"
    cp "$work/build-zlib/zlib.h" "$work/build-zlib/zconf.h" "$prefix/include/"
    cp "$work/build-zlib/libz.a" "$prefix/lib/"
    rm -rf "$work/build-zlib"
    step "cross-building libxlsxwriter from $(basename "$libxlsxwriter_src")"
    cmake -G Ninja -S "$libxlsxwriter_src" -B "$work/build-xlsx" -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/mingw-w64-posix.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
        -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a" >/dev/null
    cmake --build "$work/build-xlsx" -j"$jobs" >/dev/null
    cmake --install "$work/build-xlsx" >/dev/null
    pc=$(find "$prefix" -name xlsxwriter.pc | head -n1)
    [ "$(dirname "$pc")" = "$prefix/lib/pkgconfig" ] || { mkdir -p "$prefix/lib/pkgconfig"; mv "$pc" "$prefix/lib/pkgconfig/"; }
    pc=$prefix/lib/pkgconfig/xlsxwriter.pc
    sed -i -e 's|^Libs: \(.*\)|Libs: \1 -L'"$prefix"'/lib -lz|' -e '/^Requires/d' "$pc"
    step "cross-building SQLite from $(basename "$sqlite_src")"
    # sqlite3.c made from the patched source on this machine (its tools run here), then compiled for
    # Windows: WAL, the wide-character file calls, threads as the Linux library has them.
    rm -rf "$work/build-sqlite" && cp -a "$sqlite_src" "$work/build-sqlite"
    (cd "$work/build-sqlite" && ./configure >/dev/null && make -j"$jobs" sqlite3.c >/dev/null &&
        $triple-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION=1 -c sqlite3.c -o sqlite3.o &&
        $triple-ar rcs libsqlite3.a sqlite3.o)
    cp "$work/build-sqlite/sqlite3.h" "$work/build-sqlite/sqlite3ext.h" "$prefix/include/"
    cp "$work/build-sqlite/libsqlite3.a" "$prefix/lib/"
    sqlite_version=$(sed -n 's/^#define SQLITE_VERSION  *"\(.*\)"/\1/p' "$prefix/include/sqlite3.h")
    printf 'prefix=%s\nName: SQLite\nDescription: SQL database engine\nVersion: %s\nLibs: -L${prefix}/lib -lsqlite3\nCflags: -I${prefix}/include\n' \
        "$prefix" "$sqlite_version" >"$prefix/lib/pkgconfig/sqlite3.pc"
    rm -rf "$work/build-sqlite"
    step "cross-building GoogleTest from /usr/src/googletest"
    [ -d /usr/src/googletest ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq googletest >/dev/null
    cmake -G Ninja -S /usr/src/googletest -B "$work/build-gtest" -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/mingw-w64-posix.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF >/dev/null
    cmake --build "$work/build-gtest" -j"$jobs" >/dev/null
    cmake --install "$work/build-gtest" >/dev/null
    rm -rf "$work/build-libxml2" "$work/build-gtest" "$work/build-xlsx"
    echo "$prefix_key" >"$work/prefix.key"
fi

# --- SQLite's own shell, sqlite3.exe: the tests' oracle for the station's file under Wine (not shipped) --
shell_key="$(basename "$sqlite_src") $(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)"
if [ "$(cat "$work/sqlite-shell.key" 2>/dev/null)" != "$shell_key" ] || [ ! -x "$work/tools/sqlite3.exe" ]; then
    step "cross-building SQLite's shell from $(basename "$sqlite_src") (the tests' sqlite3.exe)"
    rm -rf "$work/build-shell" "$work/sqlite-shell.key" && cp -a "$sqlite_src" "$work/build-shell"
    (cd "$work/build-shell" && ./configure >/dev/null && make -j"$jobs" sqlite3.c shell.c >/dev/null &&
        $triple-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION=1 shell.c sqlite3.c -o sqlite3.exe)
    mkdir -p "$work/tools"
    cp "$work/build-shell/sqlite3.exe" "$work/tools/"
    rm -rf "$work/build-shell"
    echo "$shell_key" >"$work/sqlite-shell.key"
fi

# --- the program ----------------------------------------------------------------------------------
# Qt's toolchain, with the cross-built libraries as a second root for find_library (pkg-config's
# libraries are looked up there).
toolchain=$work/km305-toolchain.cmake
printf 'include("%s")\nlist(APPEND CMAKE_FIND_ROOT_PATH "%s")\n' "$qt/lib/cmake/Qt6/qt.toolchain.cmake" "$prefix" \
    >"$toolchain"
# pkg-config must see the cross-built libraries only, never the host's.
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH= PKG_CONFIG_SYSROOT_DIR=
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
[ -x "$wine" ] || wine=/usr/lib/wine/wine64
# Where Wine finds the Qt and mingw DLLs when the tests run from the build folder, and sqlite3.exe.
tools=$work/tools
winpath="Z:${qt//\//\\}\\bin;Z:\\usr\\$triple\\lib;Z:\\usr\\lib\\gcc\\$triple\\$gccver;Z:${tools//\//\\}"
step "configure ($build)"
# -O2 as the Linux build: GCC 12's -O3 warns falsely (array-bounds) inside std::vector::insert.
# ccache where it is installed: a second run rebuilds only what changed.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -G Ninja -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    "${launcher[@]}" \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DKM305_PUBLISH=OFF -DKM305_BUILD_BENCH=OFF -DKM305_HIDAPI_SOURCE="$hidapi_src" \
    -DGTest_DIR="$prefix/lib/cmake/GTest" \
    -DKM305_WINE="$wine" -DKM305_WINE_PATH="$winpath" >/dev/null
step "build"
cmake --build "$build" -j"$jobs"

# --- the portable folder ----------------------------------------------------------------------------
step "portable folder"
out=$build/km305-windows
rm -rf "$out" "$build/km305-windows.zip"
mkdir -p "$out/platforms"
cp "$build/km305.exe" "$build/km305.com" "$out/"
cp "$qt/plugins/platforms/qwindows.dll" "$qt/plugins/platforms/qoffscreen.dll" "$out/platforms/"
for kind in printsupport imageformats styles; do
    if [ -d "$qt/plugins/$kind" ] && compgen -G "$qt/plugins/$kind/*.dll" >/dev/null; then
        mkdir -p "$out/$kind"
        cp "$qt/plugins/$kind/"*.dll "$out/$kind/"
    fi
done
# Every DLL the program and its plugins import, found in Qt's bin or mingw's runtime, recursively;
# the rest are Windows' own.
search=("$qt/bin" "/usr/$triple/lib" "/usr/lib/gcc/$triple/$gccver")
declare -A seen=()
queue=("$out/km305.exe" "$out/km305.com")
while IFS= read -r -d '' f; do queue+=("$f"); done < <(find "$out" -mindepth 2 -name '*.dll' -print0)
while ((${#queue[@]})); do
    f=${queue[0]}
    queue=("${queue[@]:1}")
    for dll in $($triple-objdump -p "$f" | sed -n 's/^\s*DLL Name: //p'); do
        key=${dll,,}
        [ -n "${seen[$key]:-}" ] && continue
        seen[$key]=1
        for dir in "${search[@]}"; do
            if [ -f "$dir/$dll" ]; then
                cp "$dir/$dll" "$out/"
                queue+=("$out/$dll")
                break
            fi
        done
    done
done
$triple-strip --strip-unneeded "$out"/*.dll "$out"/*/*.dll
# The programs' debug information is kept apart (build folder), linked by name for a debugger.
for exe in km305.exe km305.com; do
    $triple-objcopy --only-keep-debug "$out/$exe" "$build/$exe.debug"
    $triple-strip --strip-all "$out/$exe"
    (cd "$build" && $triple-objcopy --add-gnu-debuglink="$exe.debug" "$out/$exe")
done
cp "$root/README.md" "$out/README.md"
# The licence and the notices of everything in the folder travel with it.
cp "$root/LICENSE" "$out/LICENSE.txt"
cp "$root/THIRD-PARTY-NOTICES.md" "$out/THIRD-PARTY-NOTICES.md"
mkdir -p "$out/licenses"
cp "$root"/packaging/licenses/*.txt "$out/licenses/"
cp "$root/packaging/windows/km305.ico" "$out/"
(cd "$build" && cmake -E tar cf km305-windows.zip --format=zip km305-windows)
step "$(du -sh "$out" | cut -f1) unpacked, $(du -h "$build/km305-windows.zip" | cut -f1) zipped: $build/km305-windows.zip"
ls "$out" "$out"/*/

# --- the installer ----------------------------------------------------------------------------------
if ! command -v makensis >/dev/null; then
    step "installing nsis"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nsis
fi
version=$(sed -n 's/^project(km305 VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
setup=$build/km305-$version-setup.exe
# The uninstaller removes exactly the files the installer put there, deepest first.
filelist=$build/km305-uninstall-files.nsh
(cd "$out" && find . -type f | sort | sed 's|^\./||; s|/|\\|g; s|.*|  Delete "$INSTDIR\\&"|' &&
    find . -mindepth 1 -type d | sort -r | sed 's|^\./||; s|/|\\|g; s|.*|  RMDir "$INSTDIR\\&"|') >"$filelist"
size_kb=$(du -sk "$out" | cut -f1)
step "installer (makensis)"
makensis -V2 -DVERSION="$version" -DSOURCE="$out" -DOUTFILE="$setup" -DFILELIST="$filelist" \
    -DSIZE_KB="$size_kb" "$root/packaging/windows/km305.nsi"
step "installer: $(du -h "$setup" | cut -f1) $setup"

if ((run_tests)); then
    step "tests under Wine"
    ctest --test-dir "$build" -j"$jobs" --output-on-failure
fi
