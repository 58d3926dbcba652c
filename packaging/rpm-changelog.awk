# Debian's changelog (packaging/changelog.Debian) as the %changelog of the
# RPM packages: for each entry "* Wed Dec 23 2026 NAME <MAIL> - VERSION" and
# one "- " line per bullet, its continuation lines joined to it; "%" is
# doubled, since rpmbuild expands macros there.
#   awk -f rpm-changelog.awk changelog.Debian
/^[^ ]/ {
    version = $2
    gsub(/[()]/, "", version)
    count = 0
    next
}
/^  \* / { items[++count] = substr($0, 5); next }
/^    [^ ]/ && count > 0 { sub(/^ +/, " "); items[count] = items[count] $0; next }
/^ -- / {
    # " -- NAME <MAIL>  Wed, 23 Dec 2026 12:00:00 +0000"
    trailer = substr($0, 5)
    split_at = index(trailer, ">  ")
    who = substr(trailer, 1, split_at)
    split(substr(trailer, split_at + 3), date, /[ ,]+/)
    printf "* %s %s %s %s %s - %s\n", date[1], date[3], date[2], date[4], who, version
    for (i = 1; i <= count; i++) {
        gsub(/%/, "%%", items[i])
        printf "- %s\n", items[i]
    }
    print ""
}
