#!/bin/sh
# Makes and checks the packages CPack builds; each step works in a directory
# of its own under the package directory OUT.  Ends 77 (skipped) where this
# machine lacks the Debian tools.
#   package_test.sh deb-build OUT BUILD CPACK
#   package_test.sh deb-control OUT NAME VERSION
#   package_test.sh deb-contents OUT SOURCE BUILD PROGRAM...
#   package_test.sh deb-install OUT NAME INSTALLED_TEST
#   package_test.sh zip-build OUT WIN_BUILD CPACK
#   package_test.sh zip-contents OUT SOURCE BUILD TOP CMAKE PROGRAM...
set -eu
step=$1
out=$2
shift 2

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

need_dpkg() {
    command -v dpkg-deb >/dev/null || { echo "no dpkg-deb here: skipped"; exit 77; }
}

# cpack GENERATOR BUILD CPACK: packs BUILD into OUT, afresh.
pack() {
    rm -rf "$out"
    mkdir -p "$out"
    "$3" -G "$1" --config "$2/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
        { cat "$out/cpack.log"; fail "cpack -G $1 failed"; }
}

# The one Debian package in OUT.
the_deb() {
    set -- "$out"/*.deb
    [ $# -eq 1 ] && [ -f "$1" ] || fail "not one .deb in $out: $*"
    echo "$1"
}

# A fresh work directory for this step.
work_dir() {
    rm -rf "${out:?}/$1"
    mkdir -p "$out/$1"
    echo "$out/$1"
}

# field DEB NAME: a control field, or failure when it is missing or empty.
field() {
    value=$(dpkg-deb -f "$1" "$2")
    [ -n "$value" ] || fail "control field $2 is missing"
    printf '%s\n' "$value"
}

# The package names the Depends field lists, one a line.
depends_names() {
    dpkg-deb -f "$1" Depends | sed 's/[,|]/\n/g' | sed 's/(.*//; s/:.*//; s/[[:space:]]//g' | grep .
}

# owner LIBRARY_PATH: the installed package that holds the library.
owner() {
    for path in "$1" "$(readlink -f "$1")"; do
        pkg=$(dpkg -S "$path" 2>/dev/null | sed 's/:.*//' | head -n 1)
        [ -n "$pkg" ] && { echo "$pkg"; return; }
    done
    fail "no installed package holds $1"
}

# Every shared library a program of the package needs belongs to a package the
# Depends field names, with a lowest version.
check_depends() {
    deb=$1
    dir=$(work_dir control)
    dpkg-deb -x "$deb" "$dir"
    depends=$(field "$deb" Depends)
    echo "Depends: $depends"
    printf '%s\n' "$depends" | tr ',' '\n' | while read -r dep; do
        case $dep in
        *"(>="*) ;;
        *) fail "dependency without a lowest version: $dep" ;;
        esac
    done
    for prog in "$dir"/usr/bin/*; do
        for lib in $(readelf -d "$prog" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            path=$(ldd "$prog" | awk -v lib="$lib" '$1 == lib { print $3 }')
            [ -n "$path" ] || fail "$prog: $lib not found"
            pkg=$(owner "$path")
            depends_names "$deb" | grep -qx "$pkg" ||
                fail "$(basename "$prog") needs $lib of $pkg, which Depends does not name"
        done
    done
}

deb_build() {
    need_dpkg
    pack DEB "$1" "$2"
    the_deb >/dev/null
}

deb_control() {
    need_dpkg
    deb=$(the_deb)
    [ "$(field "$deb" Package)" = "$1" ] || fail "Package is not $1"
    [ "$(field "$deb" Version)" = "$2" ] || fail "Version is not $2"
    arch=$(dpkg --print-architecture)
    [ "$(field "$deb" Architecture)" = "$arch" ] || fail "Architecture is not $arch"
    field "$deb" Maintainer | grep -Eqx '[^<>]+ <[^<>@ ]+@[^<> ]+>' ||
        fail "Maintainer is not of the form Name <address>"
    field "$deb" Section >/dev/null
    field "$deb" Description >/dev/null
    field "$deb" Installed-Size >/dev/null
    check_depends "$deb"
}

# The contents: the programs in /usr/bin (and once the sources have one, the
# manual page, with links to it named after the programs; once the build has
# made it, the course in /usr/share/doc/chat/course, as built), owned by root,
# and nothing else; no file names the build.
deb_contents() {
    need_dpkg
    source=$1
    build=$2
    shift 2
    deb=$(the_deb)
    expected=$(work_dir contents)/expected
    dirs="./ ./usr/ ./usr/bin/"
    for prog in "$@"; do
        echo "-rwxr-xr-x ./usr/bin/$prog"
    done >"$expected"
    manual=""
    if [ -f "$source/man/chat.1" ]; then
        manual=yes
        dirs="$dirs ./usr/share/ ./usr/share/man/ ./usr/share/man/man1/"
    fi
    course=""
    if [ -f "$build/course-installed/index.html" ]; then
        course=yes
        dirs="$dirs ./usr/share/ ./usr/share/doc/ ./usr/share/doc/chat/"
        dirs="$dirs $(cd "$build/course-installed" && find . -type d | sed 's|^\.|./usr/share/doc/chat/course|; s|$|/|')"
        (cd "$build/course-installed" && find . -type f | sed 's|^\.|-rw-r--r-- ./usr/share/doc/chat/course|') >>"$expected"
    fi
    found_manual=""
    dpkg-deb -c "$deb" >"$out/contents/list"
    while read -r mode owner _size _date _time path rest; do
        [ "$owner" = root/root ] || fail "$path is owned by $owner"
        case $mode in
        l*)
            [ -n "$manual" ] && manual_link "$path" "$rest" "$@" || fail "stray link $path $rest"
            ;;
        d*)
            case " $dirs " in
            *" $path "*) ;;
            *) fail "stray directory $path" ;;
            esac
            ;;
        -*)
            if [ -n "$manual" ] && [ -z "$found_manual" ] &&
                printf '%s\n' "$path" | grep -Eqx '\./usr/share/man/man1/chat\.1(\.gz)?'; then
                [ "$mode" = "-rw-r--r--" ] || fail "$path has mode $mode"
                found_manual=yes
            else
                grep -qxF -- "$mode $path" "$expected" ||
                    fail "stray file or wrong mode: $mode $path"
            fi
            ;;
        *) fail "stray entry $mode $path" ;;
        esac
    done <"$out/contents/list"
    while read -r mode path; do
        awk -v path="$path" '$6 == path { found = 1 } END { exit !found }' "$out/contents/list" ||
            fail "missing $path"
    done <"$expected"
    [ "$found_manual" = "$manual" ] || fail "the manual page usr/share/man/man1/chat.1 is missing"
    echo "$# programs$([ -n "$manual" ] && echo ", the manual page")$([ -n "$course" ] && echo ", the course") in /usr, nothing else"
    check_no_build_paths "$out/contents/x" "$source" "$build" dpkg-deb -x "$deb"
    if [ -n "$course" ]; then
        diff -r "$build/course-installed" "$out/contents/x/usr/share/doc/chat/course" ||
            fail "the course in the package is not the course as built"
    fi
}

# manual_link PATH "-> TARGET" PROGRAM...: whether PATH is the manual page
# under the name of one of the programs, man1/PROGRAM.1[.gz] -> chat.1[.gz].
manual_link() {
    file=${1#./usr/share/man/man1/}
    target=${2#"-> "}
    shift 2
    for prog in "$@"; do
        for suffix in "" .gz; do
            [ "$file" = "$prog.1$suffix" ] && [ "$target" = "chat.1$suffix" ] && return 0
        done
    done
    return 1
}

# check_no_build_paths DIR SOURCE BUILD UNPACK...: unpacks into DIR with the
# command UNPACK DIR; no file there names the source or build directory.
check_no_build_paths() {
    into=$1
    source_dir=$2
    build_dir=$3
    shift 3
    mkdir -p "$into"
    "$@" "$into"
    if grep -rlF -e "$source_dir" -e "$build_dir" "$into"; then
        fail "the files above name $source_dir or $build_dir"
    fi
}

# Installs the package into a scratch root with a dpkg database of its own,
# holding this machine's entries of the packages it depends on: dpkg itself
# checks that they satisfy Depends.  The programs run from there; then the
# package is purged and must leave nothing.  The real database is only read.
deb_install() {
    need_dpkg
    name=$1
    installed_test=$2
    deb=$(the_deb)
    root=$(work_dir root)
    admin=$root/var/lib/dpkg
    mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
    : >"$admin/available"
    for dep in $(depends_names "$deb"); do
        for pkg in $(dpkg-query -W -f '${binary:Package}\n' "$dep"); do
            dpkg-query -s "$pkg" >>"$admin/status"
            echo >>"$admin/status"
            : >"$admin/info/$pkg.list"
        done
    done
    real_status=$(cksum </var/lib/dpkg/status)
    PATH=/usr/sbin:/sbin:$PATH
    dpkg() {
        command dpkg --root="$root" --admindir="$admin" --log="$root/dpkg.log" --force-not-root "$@"
    }
    dpkg --install "$deb" || fail "dpkg --install failed"
    status=$(dpkg-query --admindir="$admin" -W -f '${Status}' "$name")
    [ "$status" = "install ok installed" ] || fail "status after install: $status"

    log=$root/installed_test.log
    CHAT_INSTALL_PREFIX=$root/usr "$installed_test" --gtest_filter='*InstalledProgram*-*_exe' \
        >"$log" 2>&1 || { cat "$log"; fail "the installed programs failed"; }
    grep -E '^\[  PASSED  \] [1-9][0-9]* tests?\.' "$log" || fail "no test ran: $(tail -n 3 "$log")"
    ! grep -q '^\[  SKIPPED \]' "$log" || fail "installed tests skipped"

    dpkg --purge "$name" || fail "dpkg --purge failed"
    status=$(dpkg-query --admindir="$admin" -W -f '${Status}' "$name" 2>/dev/null || true)
    case $status in
    "" | *not-installed) ;;
    *) fail "status after purge: $status" ;;
    esac
    [ ! -e "$root/usr" ] || fail "left behind: $(find "$root/usr" | head -n 5)"
    [ -z "$(find "$admin/info" -name "$name.*")" ] || fail "dpkg's files of $name left behind"
    [ "$(cksum </var/lib/dpkg/status)" = "$real_status" ] ||
        fail "the system's dpkg database changed"
    echo "installed into $root, ran, purged"
}

# An executable of the zip needs no DLL but Windows' own: the runtime
# libraries of the tool chain are linked in.
check_system_dlls() {
    objdump=x86_64-w64-mingw32-objdump
    command -v $objdump >/dev/null || return 0
    $objdump -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | while read -r dll; do
        case $(printf '%s' "$dll" | tr '[:upper:]' '[:lower:]') in
        kernel32.dll | msvcrt.dll | ws2_32.dll) ;;
        *) fail "$(basename "$1") needs $dll, which the zip does not hold" ;;
        esac
    done
}

zip_build() {
    pack ZIP "$1" "$2"
}

# The zip: TOP/bin/ and the Windows executables in it, nothing else.
zip_contents() {
    source=$1
    build=$2
    top=$3
    cmake=$4
    shift 4
    zip=$out/$top.zip
    [ -f "$zip" ] || fail "no $zip"
    dir=$(work_dir contents)
    for prog in "$@"; do
        echo "$top/bin/$prog.exe"
    done | sort >"$dir/expected"
    "$cmake" -E tar tf "$zip" | grep -v '/$' | sort >"$dir/files"
    "$cmake" -E tar tf "$zip" | grep '/$' | while read -r d; do
        case $d in
        "$top/" | "$top/bin/") ;;
        *) fail "stray directory $d" ;;
        esac
    done
    if ! diff "$dir/expected" "$dir/files"; then
        fail "the zip holds other files than the executables (> stray, < missing)"
    fi
    check_no_build_paths "$dir/x" "$source" "$build" sh -c 'cd "$2" && "$0" -E tar xf "$1"' \
        "$cmake" "$zip"
    for prog in "$@"; do
        exe=$dir/x/$top/bin/$prog.exe
        [ "$(head -c 2 "$exe")" = MZ ] || fail "$prog.exe is no executable"
        check_system_dlls "$exe"
    done
    echo "$# executables in $top/bin, nothing else"
}

case $step in
deb-build) deb_build "$@" ;;
deb-control) deb_control "$@" ;;
deb-contents) deb_contents "$@" ;;
deb-install) deb_install "$@" ;;
zip-build) zip_build "$@" ;;
zip-contents) zip_contents "$@" ;;
*) fail "unknown step $step" ;;
esac
