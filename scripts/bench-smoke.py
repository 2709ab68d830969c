#!/usr/bin/env python3
"""Runs one benchmark program once, briefly, as a test.

One short repetition of each benchmark under a bound.  The run fails when
the program crashes, exits non-zero or outlives the bound (the threads'
stacks are printed first, so a hang shows where it waits), when a benchmark
reports an error, when it ran no benchmark, and when a time or a rate is
zero or not finite or a counter is not finite: a figure of work that was
not done.

usage: bench-smoke.py [--timeout SECONDS] -- PROGRAM [ARGS...]
"""

import argparse
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile

# Keys of a run record that are not counters.
NOT_COUNTERS = {
    'name', 'family_index', 'per_family_instance_index', 'run_name', 'run_type',
    'repetitions', 'repetition_index', 'threads', 'iterations', 'real_time',
    'cpu_time', 'time_unit', 'aggregate_name', 'aggregate_unit', 'label',
    'error_occurred', 'error_message', 'skipped',
}
# Rates that Google Benchmark derives from the time: zero or infinite when
# the timed work did nothing.
RATES = {'bytes_per_second', 'items_per_second'}

# Flags that Google Benchmark 1.7 and later all accept: a plain number of
# seconds for the shortest run of a benchmark.
SMOKE_FLAGS = ['--benchmark_min_time=0.01', '--benchmark_repetitions=1']


def dump_stacks(pid):
    """Prints every thread's stack of a program that outlived its bound."""
    gdb = shutil.which('gdb')
    if not gdb:
        return
    try:
        subprocess.run([gdb, '-p', str(pid), '-batch', '-nx', '-ex', 'thread apply all bt'],
                       stdin=subprocess.DEVNULL, timeout=120, check=False)
    except subprocess.TimeoutExpired:
        print('bench-smoke: gdb did not finish in 120 s', file=sys.stderr)


def run(program, timeout, tmp):
    """Runs the program; returns its exit status or None when it hung."""
    out_path = os.path.join(tmp, 'report.json')
    argv = program + SMOKE_FLAGS + ['--benchmark_out=' + out_path, '--benchmark_out_format=json']
    print('bench-smoke: ' + ' '.join(argv), flush=True)
    # The benchmarks' files (BENCH_DIR) and temporary files go to a
    # directory of this run, removed after it, so that runs side by side
    # share none and a crash leaves none behind.
    env = dict(os.environ, BENCH_DIR=tmp, TMPDIR=tmp)
    # Under AddressSanitizer a benchmark's set-up that hands a device a
    # record on its own stack shows at the device's later use (a program
    # built without it ignores the variable).  The benchmarks build their
    # rigs once and keep them until the program ends, freeing nothing: the
    # leak check is the unit tests'.
    asan = env.get('ASAN_OPTIONS', '')
    env['ASAN_OPTIONS'] = ((asan + ':' if asan else '') +
                           'detect_stack_use_after_return=1:detect_leaks=0')
    # A process group of its own, so that a hung program's children end
    # with it.
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, env=env, start_new_session=True)
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        print(f'bench-smoke: FAIL: still running after {timeout} s; its threads:',
              file=sys.stderr, flush=True)
        dump_stacks(proc.pid)
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        return None


def figure_faults(record):
    """The faults of one run record, as text lines."""
    name = record.get('name', '?')
    faults = []
    if record.get('error_occurred') or record.get('skipped'):
        faults.append(f'{name}: error: {record.get("error_message", "")}')
        return faults
    for key in ('real_time', 'cpu_time'):
        value = record.get(key)
        if not isinstance(value, (int, float)) or not math.isfinite(value) or value <= 0:
            faults.append(f'{name}: {key} = {value}')
    for key, value in record.items():
        if key in NOT_COUNTERS or not isinstance(value, (int, float)) or isinstance(value, bool):
            continue
        if not math.isfinite(value):
            faults.append(f'{name}: counter {key} = {value}')
        elif key in RATES and value <= 0:
            faults.append(f'{name}: {key} = {value}')
    return faults


def check(out_path):
    """The faults of the program's JSON report."""
    try:
        with open(out_path, encoding='utf-8') as f:
            # Infinity and NaN are bare words in the report; Python reads them.
            report = json.load(f)
    except (OSError, ValueError) as e:
        return [f'no readable report: {e}']
    records = report.get('benchmarks', [])
    if not records:
        return ['ran no benchmark']
    faults = []
    for record in records:
        faults += figure_faults(record)
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--timeout', type=float, default=240)
    parser.add_argument('program', nargs='+')
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix='bench-smoke-') as tmp:
        out_path = os.path.join(tmp, 'report.json')
        status = run(args.program, args.timeout, tmp)
        if status is None:
            return 1
        if status != 0:
            how = f'signal {-status}' if status < 0 else f'status {status}'
            print(f'bench-smoke: FAIL: the program ended with {how}', file=sys.stderr)
            return 1
        faults = check(out_path)
    for fault in faults:
        print('bench-smoke: FAIL: ' + fault, file=sys.stderr)
    if faults:
        return 1
    print('bench-smoke: every figure is finite and above zero')
    return 0


if __name__ == '__main__':
    sys.exit(main())
