"""Runs a command as the root of a user namespace that maps every user and
group id as it is and lets no further namespace be made: a kernel or
container that refuses namespaces, as this root sees it. With --ids, the
namespace maps only the first COUNT ids, as a rootless container does.

    no_namespaces.py [--ids COUNT] PROGRAM [ARGUMENT...]
"""
import ctypes
import os
import sys

CLONE_NEWUSER = 0x10000000


def main():
    ids = 4294967295
    if sys.argv[1] == "--ids":
        ids = int(sys.argv[2])
        del sys.argv[1:3]
    libc = ctypes.CDLL(None, use_errno=True)
    go_read, go_write = os.pipe()
    ready_read, ready_write = os.pipe()
    child = os.fork()
    if child == 0:
        if libc.unshare(CLONE_NEWUSER) != 0:
            os._exit(126)
        os.write(ready_write, b".")
        os.read(go_read, 1)
        for kind in ("user", "mnt", "pid", "net", "ipc", "uts", "cgroup"):
            with open(f"/proc/sys/user/max_{kind}_namespaces", "w") as limit:
                limit.write("0")
        os.execvp(sys.argv[1], sys.argv[1:])
    os.read(ready_read, 1)
    for table in ("uid_map", "gid_map"):
        with open(f"/proc/{child}/{table}", "w") as mapping:
            mapping.write(f"0 0 {ids}")
    os.write(go_write, b".")
    sys.exit(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))


if __name__ == "__main__":
    main()
