#!/usr/bin/env python3
"""Generate the name tables of libkjmcs and the constant headers from kjm_names.tbl.

Outputs (all into the output directory given):
  kjm_rc.h       every return-code name as a constant (C compatible)
  kjm_fn.h       every function identifier as KJFN_<name> (component * 1024 + index)
  kjm_names.cpp  xtrRetList, the component table and the function-name tables

A function name that is not a C identifier gets no constant. A name used by more
than one row is suffixed with _C<component>, and with _<index> as well when it
repeats inside one component, so that every constant stays unique.
"""
import re
import sys
from collections import defaultdict

IDENT = re.compile(r'^[A-Za-z_][A-Za-z0-9_]*$')
# Names that would clash with common macros or that the stop-code family already covers.
SKIP_RC_CONSTANTS = {'OK', 'STOP', 'STOP_ALL'}


def c_string(s):
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'


def main(src, outdir):
    comps = {}
    rcs = []
    tables = {}
    fns = defaultdict(list)
    with open(src, encoding='ascii') as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.rstrip('\n')
            if not line or line.startswith('#'):
                continue
            kind, _, rest = line.partition(' ')
            if kind == 'comp':
                no, letters, table, use, last, disp = rest.split(' ', 5)
                comps[int(no)] = dict(letters=letters, table=None if table == '-' else table,
                                      use=use, last=None if last == '-' else int(last),
                                      disp=None if disp == '-' else disp)
            elif kind == 'rc':
                fam, name, code = rest.split(' ')
                rcs.append((fam, name, int(code, 16)))
            elif kind == 'table':
                no, width, rows = (int(x) for x in rest.split(' '))
                tables[no] = (width, rows)
            elif kind == 'fn':
                no, idx, name = rest.split(' ', 2)
                fns[int(no)].append((int(idx), name))
            else:
                sys.exit(f'{src}:{lineno}: unknown record {kind!r}')

    # ---- kjm_rc.h
    seen = set()
    out = ['/* Generated from kjm_names.tbl by gen_names.py: do not edit. */',
           '#ifndef KJM_RC_H', '#define KJM_RC_H', '']
    for fam, name, code in rcs:
        if name in SKIP_RC_CONSTANTS or name in seen or not IDENT.match(name):
            continue
        seen.add(name)
        out.append(f'#define {name} 0x{code:08X}')
    out += ['', '#endif', '']
    open(f'{outdir}/kjm_rc.h', 'w').write('\n'.join(out))

    # ---- kjm_fn.h
    count = defaultdict(int)
    for no, rows in fns.items():
        for idx, name in rows:
            count[name] += 1
    per_comp = defaultdict(int)
    for no, rows in fns.items():
        for idx, name in rows:
            per_comp[(no, name)] += 1
    out = ['/* Generated from kjm_names.tbl by gen_names.py: do not edit. */',
           '/* FunctionId = component * 1024 + index. */',
           '#ifndef KJM_FN_H', '#define KJM_FN_H', '']
    for no in sorted(fns):
        out.append(f'/* component {no} */')
        for idx, name in fns[no]:
            if not IDENT.match(name):
                continue
            cname = 'KJFN_' + name
            if count[name] > 1:
                cname += f'_C{no}'
                if per_comp[(no, name)] > 1:
                    cname += f'_{idx}'
            out.append(f'#define {cname} 0x{no * 1024 + idx:05X}')
    out += ['', '#endif', '']
    open(f'{outdir}/kjm_fn.h', 'w').write('\n'.join(out))

    # ---- kjm_names.cpp
    out = ['// Generated from kjm_names.tbl by gen_names.py: do not edit.',
           '#include "name_tables.h"', '']
    for no in sorted(tables):
        width, rows = tables[no]
        name = comps[no]['table']
        body = dict(fns.get(no, []))
        for idx, n in body.items():
            if len(n) >= width:
                sys.exit(f'function name {n!r} too long for a {width}-byte row')
            if idx >= rows:
                sys.exit(f'component {no} index {idx} beyond its {rows} rows')
        out.append(f'static const char {name}[{rows}][{width}] = {{')
        for i in range(rows):
            out.append(f'  {c_string(body.get(i, ""))},')
        out.append('};')
    out.append('')
    out.append('extern "C" const xtrRetEntry xtrRetList[] = {')
    for fam, name, code in rcs:
        out.append(f'  {{0x{code:08X}u, {c_string(name)}}},')
    out.append('  {0xFFFFFFFFu, "Unknown"},')
    out.append('};')
    out.append(f'extern "C" const unsigned xtrRetListCount = {len(rcs) + 1};')
    out.append('')
    out.append('extern "C" const xtrComponentEntry xtrComponents[XTR_COMPONENT_COUNT] = {')
    for no in range(max(comps) + 1):
        c = comps.get(no)
        if c is None:
            out.append('  {"UN", nullptr, nullptr, 0, 0, -1, 0},')
            continue
        tab = c['table']
        width = tables[no][0] if tab and no in tables else 0
        rows = tables[no][1] if tab and no in tables else 0
        last = c['last'] if c['last'] is not None else -1
        use = {'both': 3, 'ffst': 2, 'trace': 1}[c['use']] if tab else 0
        disp = c_string(c['disp']) if c['disp'] else 'nullptr'
        tptr = f'&{tab}[0][0]' if tab else 'nullptr'
        out.append(f'  {{{c_string(c["letters"])}, {disp}, {tptr}, {width}, {rows}, {last}, {use}}},')
    out.append('};')
    out.append('')
    open(f'{outdir}/kjm_names.cpp', 'w').write('\n'.join(out))


if __name__ == '__main__':
    if len(sys.argv) != 3:
        sys.exit('usage: gen_names.py kjm_names.tbl outdir')
    main(sys.argv[1], sys.argv[2])
