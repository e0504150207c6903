#!/usr/bin/env python3
"""child_code_calls.py SOURCE BINARY NM OBJDUMP

The functions SOURCE marks ZORV_CHILD_CODE run in a command's child, which
shares the memory of the process that made it until it executes. As the
compiler made them in BINARY, they may call nothing but the kernel's entry
(syscall), errno's location (both bound before the child is made) and one
another: no library function the compiler inserts (memset, memcpy), no
sanitizer or coverage hook. Says what each calls that it may not, and exits
1 if any does.
"""
import re
import subprocess
import sys

ALLOWED = {"syscall", "__errno_location"}
# The branches whose target objdump names: x86-64's, then aarch64's.
BRANCH = re.compile(r"^(?:(?:notrack|bnd)\s+)?(callq?|jmpq?|j[a-z]+|bl|b|b\.[a-z]+|cbn?z|tbn?z|blr|br)\b")
LINE = re.compile(r"^\s*[0-9a-f]+:\s+(.*)$")


def child_functions(source):
    names = set()
    with open(source, encoding="utf-8") as f:
        for line in f:
            if line.lstrip().startswith("#"):
                continue
            m = re.search(r"\bZORV_CHILD_CODE\b[^(;]*?\b(\w+)\s*\(", line)
            if m:
                names.add(m.group(1))
    return names


def functions(nm, binary):
    """(demangled name, start, end) of every function defined in BINARY."""
    out = subprocess.run([nm, "--defined-only", "-S", "-C", binary], check=True, capture_output=True,
                         text=True).stdout
    found = []
    for line in out.splitlines():
        fields = line.split(" ", 3)
        if len(fields) == 4 and fields[2] in "tTwW":
            start = int(fields[0], 16)
            found.append((fields[3], start, start + int(fields[1], 16)))
    return found


def child_name(demangled, names):
    m = re.match(r"zorv::process::\(anonymous namespace\)::(\w+)\(", demangled)
    return m.group(1) if m and m.group(1) in names else None


def target_name(target):
    name = re.sub(r"\+0x[0-9a-f]+$", "", target)
    return re.sub(r"@.*$", "", name)


def main():
    source, binary, nm, objdump = sys.argv[1:5]
    names = child_functions(source)
    if not names:
        print(f"no ZORV_CHILD_CODE function in {source}")
        return 1
    found = {}
    for demangled, start, end in functions(nm, binary):
        name = child_name(demangled, names)
        if name:
            found.setdefault(name, []).append((start, end))
    faults = [f"{name}: not in {binary}" for name in sorted(names - found.keys())]
    for name, ranges in sorted(found.items()):
        for start, end in ranges:
            listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", "-C", f"--start-address={start:#x}",
                                      f"--stop-address={end:#x}", binary],
                                     check=True, capture_output=True, text=True).stdout
            for line in listing.splitlines():
                m = LINE.match(line)
                if not m:
                    continue
                insn = m.group(1).strip()
                branch = BRANCH.match(insn)
                if not branch:
                    continue
                targets = re.findall(r"<([^>]+)>", insn)
                if not targets:
                    # An indirect jump is a switch's table; an indirect call
                    # goes who knows where.
                    if branch.group(1) in ("call", "callq", "blr"):
                        faults.append(f"{name}: {insn}")
                    continue
                callee = target_name(targets[-1])
                if callee in ALLOWED or child_name(callee, names):
                    continue
                faults.append(f"{name}: {insn}")
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("the child's functions call only " + ", ".join(sorted(ALLOWED)) + " and one another: " +
          ", ".join(sorted(found)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
