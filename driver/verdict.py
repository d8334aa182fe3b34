"""The verdict of a whole check, its exit status and the summary that ends
the check's output."""

EXIT_CLEAN, EXIT_INCOMPATIBLE, EXIT_FAILED = 0, 1, 2


def finding_package(label):
    """The package a finding's label names: its display name, then
    " ( NAME )"."""
    head, separator, tail = label.rpartition(" ( ")
    return tail[:-2] if separator and tail.endswith(" )") else label


class Verdict:
    """The comparers' two sets, incompatible packages and packages that
    cannot be repaired, the packages with findings that mark neither (a
    dependency or symbol the target release lacks marks no package), the
    release's packages that could not be judged and the checked packages
    whose Python imports could not be resolved: a check that could not read
    what it needed gives no clean verdict."""

    def __init__(self, results, incompatible, unfixable, names, not_judged=(), imports_not_judged=()):
        self.incompatible, self.unfixable, self.not_judged = incompatible, unfixable, set(not_judged)
        self.imports_not_judged = set(imports_not_judged)
        named = {finding_package(label) for findings in results.values() for label, _, _ in findings}
        self.other = {deb for deb in named
                      if deb not in incompatible and deb not in unfixable and names.get(deb, deb) not in unfixable}

    def status(self):
        return (EXIT_INCOMPATIBLE if self.incompatible or self.unfixable or self.other or self.not_judged
                or self.imports_not_judged else EXIT_CLEAN)


def summary(console, whole, missing, verdict, counts, files):
    def listed(title, names, colour=None):
        count = console.colour(str(len(names)), colour) if colour else str(len(names))
        console.line(f"  {title + ':':30} {count}")
        console.names(sorted(names))

    console.line()
    console.line(console.colour("Summary", "1"))
    console.line(f"  {'packages checked:':30} {len(whole.deb.deb_dict)}")
    if missing:
        listed("not installed", missing)
    listed("incompatible packages", verdict.incompatible, "31" if verdict.incompatible else "32")
    listed("cannot be repaired", verdict.unfixable)
    listed("packages with other findings", verdict.other)
    if verdict.not_judged:
        listed("release packages not judged", verdict.not_judged, "31")
    if verdict.imports_not_judged:
        listed("Python imports not judged", verdict.imports_not_judged, "31")
    console.line(f"  passed over by the packaged-library checks: {len(whole.distribution)} "
                 "(the distribution's own packages)")
    if whole.upgraded:
        console.line(f"  passed over by the target-release checks: {len(whole.upgraded)} "
                     "(upgraded with the release)")
        console.names(sorted(whole.upgraded))
    for passed_over, why in ((whole.removed, "removed by the upgrade"), (whole.own_python, "bring their own Python")):
        if passed_over:
            console.line(f"  passed over by the Python checks: {len(passed_over)} ({why})")
            console.names(sorted(passed_over))
    console.line("  findings per check:")
    for name, count in counts.items():
        console.line(f"    {name:24} {count}")
    for what, path in files.items():
        console.line(f"  {what + ':':17}{path}")
