# Sourced by the scripts: prints the path of the machine's CPython $1 (e.g. 3.12),
# preferring pyenv's newest build of it, then python$1 on PATH.
find_python() {
    local version=$1 pyenv_root candidate
    pyenv_root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    for candidate in $(ls -d "$pyenv_root"/versions/"$version"* 2>/dev/null | sort -V -r); do
        if [ -x "$candidate/bin/python$version" ]; then
            echo "$candidate/bin/python$version"
            return
        fi
    done
    if command -v "python$version" >/dev/null && "python$version" -c '' 2>/dev/null; then
        command -v "python$version"
        return
    fi
    echo "no CPython $version found (looked in $pyenv_root/versions and on PATH)" >&2
    return 1
}
