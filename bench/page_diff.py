#!/usr/bin/env python3
# Which file pages one process has resident and another has not: for every
# file either process maps (executables, shared libraries), the pages present
# in one's page tables and absent from the other's, in runs of neighbouring
# pages, each with the symbols that lie in it. Reads /proc/PID/maps and
# /proc/PID/pagemap (the present bit needs no privilege for one's own
# processes) and the files' symbols with nm and readelf. Prints; asserts
# nothing.
#
#   bench/page_diff.py PID_A PID_B [SYMBOLS]   (default 6 symbols a run)
#
# The kernel maps the file pages around a fault that the page cache holds, up
# to 64 KiB of them, so a single call into a part of a library nothing else
# uses shows as a run of up to 16 pages: the symbols of a run say which part
# it is (std::_Rb_tree_* is std::map, vfscanf is sscanf, __nss_* the name
# resolver). Those the process's executable calls itself come first, marked *. bench/measure_adapter.sh runs it on the adapter and the bare
# client when ADAX_MEASURE_PAGES=1.
import bisect
import functools
import os
import struct
import subprocess
import sys

PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_pages(pid):
    """{path: set of file page numbers present in the process's page tables}"""
    pages = {}
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) < 6 or not fields[5].startswith("/"):
                continue
            path = fields[5].strip()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            first_page = int(fields[2], 16) // PAGE
            count = (end - start) // PAGE
            pagemap.seek(start // PAGE * 8)
            entries = pagemap.read(count * 8)
            present = pages.setdefault(path, set())
            for i in range(len(entries) // 8):
                if struct.unpack_from("<Q", entries, i * 8)[0] >> 63:
                    present.add(first_page + i)
    return pages


def run_tool(*args):
    done = subprocess.run(args, capture_output=True, text=True)
    return done.stdout if done.returncode == 0 else ""


@functools.lru_cache(maxsize=None)
def symbol_table(path):
    """(sorted file offsets, names) of the file's code and data symbols"""
    loads = []  # (file offset, virtual address, file size) of each loadable segment
    for line in run_tool("readelf", "-lW", path).splitlines():
        fields = line.split()
        if fields and fields[0] == "LOAD":
            loads.append((int(fields[1], 16), int(fields[2], 16), int(fields[4], 16)))
    listing = run_tool("nm", "-C", "--defined-only", path) or run_tool("nm", "-C", "-D", "--defined-only", path)
    symbols = []
    for line in listing.splitlines():
        fields = line.split(" ", 2)
        if len(fields) != 3 or not fields[0] or fields[1] not in "tTwWiIrRdDbB":
            continue
        address = int(fields[0], 16)
        for offset, vaddr, size in loads:
            if vaddr <= address < vaddr + size:
                symbols.append((address - vaddr + offset, fields[2].split("@")[0]))
                break
    symbols.sort()
    return [s[0] for s in symbols], [s[1] for s in symbols]


def runs(pages):
    """[first, last] of each stretch of neighbouring page numbers"""
    out = []
    for page in sorted(pages):
        if out and out[-1][1] == page - 1:
            out[-1][1] = page
        else:
            out.append([page, page])
    return out


@functools.lru_cache(maxsize=None)
def imports(pid):
    """names the process's executable takes from shared libraries"""
    listing = run_tool("nm", "-C", "-D", "--undefined-only", f"/proc/{pid}/exe")
    return {line.split(None, 1)[1].split("@")[0] for line in listing.splitlines() if len(line.split(None, 1)) == 2}


def describe(path, only, pid, most):
    offsets, names = symbol_table(path)
    called = imports(pid)
    for first, last in runs(only):
        lo = bisect.bisect_right(offsets, first * PAGE) - 1
        hi = bisect.bisect_left(offsets, (last + 1) * PAGE)
        inside = list(dict.fromkeys(names[max(lo, 0):hi]))
        inside.sort(key=lambda n: n not in called)
        shown = ", ".join(("*" if n in called else "") + n[:70] for n in inside[:most])
        more = f" (+{len(inside) - most} more)" if len(inside) > most else ""
        print(f"    {pid} pages {first:#x}-{last:#x} ({(last - first + 1) * PAGE // 1024} kB): {shown}{more}")


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: page_diff.py PID_A PID_B [SYMBOLS]")
    pid_a, pid_b = sys.argv[1], sys.argv[2]
    most = int(sys.argv[3]) if len(sys.argv) == 4 else 6
    a, b = resident_pages(pid_a), resident_pages(pid_b)
    for path in sorted(set(a) | set(b)):
        only_a = a.get(path, set()) - b.get(path, set())
        only_b = b.get(path, set()) - a.get(path, set())
        if not only_a and not only_b:
            continue
        print(f"{path}: only in {pid_a} {len(only_a) * PAGE // 1024} kB, only in {pid_b} {len(only_b) * PAGE // 1024} kB")
        # A file only one process maps (its own executable) is all "only":
        # its runs are its whole resident part, not worth listing.
        if path in a and path in b:
            describe(path, only_a, pid_a, most)
            describe(path, only_b, pid_b, most)


if __name__ == "__main__":
    main()
