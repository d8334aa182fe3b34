"""Which installed packages a whole check is handed, under the names dpkg
knows them by, and which of them are the distribution's own.
"""
import re
import subprocess


# How much of a command line one dpkg-query is handed: the system bounds a
# command line (a configured list of 100,000 names would exceed it).
BATCH_BYTES = 64 * 1024


def batches(names):
    """The names in order, in lists of at most BATCH_BYTES of text."""
    batch, size = [], 0
    for name in names:
        if batch and size + len(name) + 1 > BATCH_BYTES:
            yield batch
            batch, size = [], 0
        batch.append(name)
        size += len(name) + 1
    if batch:
        yield batch


def query_installed(names):
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\\t${Architecture}\\t${binary:Package}\\t"
                          "${db:Status-Abbrev}\\n", "--", *names], capture_output=True, text=True).stdout
    return [tuple(fields[:3]) for fields in (line.split("\t") for line in out.splitlines())
            if len(fields) == 4 and fields[3].startswith("ii")]


def installed_packages(names=()):
    """(name, architecture, the name dpkg knows it by) of every installed
    package, or of those `names` match, each once; dpkg names a package of
    a foreign or multi-arch architecture NAME:ARCH."""
    if not names:
        return query_installed([])
    return list(dict.fromkeys(found for batch in batches(names) for found in query_installed(batch)))


def installed_package_names():
    """Every installed package under the name dpkg knows it by."""
    return [known for _, _, known in installed_packages()]


# What can be a package name, with an architecture or without: dpkg-query
# reads its operands as patterns. dpkg keeps a file named after each
# installed package (NAME.list, NAME:ARCH.list), so no longer name can be one.
PACKAGE_NAME = re.compile(r"(?=.{1,250}$)[a-z0-9][a-z0-9+.-]*(:[a-z0-9-]+)?", re.DOTALL)


def dpkg_names(names):
    """The named packages under the names dpkg knows them by (libssl3 is
    libssl3:amd64), in order, and the names no installed package answers."""
    wanted = [name for name in dict.fromkeys(names) if PACKAGE_NAME.fullmatch(name)]
    answers = {}
    for package, arch, dpkg in installed_packages(wanted) if wanted else []:
        for name in dict.fromkeys((package, dpkg, f"{package}:{arch}")):
            answers.setdefault(name, []).append(dpkg)
    known, missing = [], []
    for name in dict.fromkeys(names):
        found = answers.get(name, [])
        known.extend(found)
        if not found:
            missing.append(name)
    return list(dict.fromkeys(known)), missing


def os_release_names():
    """The names the host's distribution goes by in lower case: its ID and
    the first word of its NAME (Debian for "Debian GNU/Linux")."""
    fields = {}
    with open("/etc/os-release", encoding="utf-8") as release:
        for line in release:
            key, _, value = line.strip().partition("=")
            fields[key] = value.strip("\"'")
    return {fields.get("ID", "").lower(), *fields.get("NAME", "").lower().split()[:1]} - {""}


def distribution_packages(names):
    """The packages the distribution's own archive ships under their name:
    some version of the name comes from an archive whose Release file's
    Origin is the host's distribution. Local .deb files and other vendors'
    packages are not among them."""
    import apt_pkg

    ours = os_release_names()
    apt_pkg.init()
    cache = apt_pkg.Cache(None)
    found = set()
    for name in names:
        package, _, arch = name.partition(":")
        try:
            versions = (cache[package, arch] if arch else cache[package]).version_list
        except KeyError:
            continue
        if any((origin.origin or "").lower() in ours for version in versions for origin, _ in version.file_list):
            found.add(name)
    return found
