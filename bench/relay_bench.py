#!/usr/bin/python3
"""The whole relay against msmtp on a backlog: N stored messages of the demo's four kinds
(tests/integration/demo_messages.py) relayed by the real droprelay binary with cycle_interval_ms=0
and html_wait_ms=0 through the test SMTP server (tests/integration/smtp_sink.py) on loopback;
then the same composed messages, as the server received them, sent to the same server by msmtp,
one process per message, as a queue script would. Wall time and CPU time (user + system of the
sending processes; the server's own time is left out of both) for each, over several runs.

    bench/relay_bench.py --bin build/app/droprelay [--messages 1000] [--runs 3] [--work DIR]

--work puts the drop folder, archive, settings and the relay's log into DIR (default: the system's
temporary folder), for instance a tmpfs, to see what the file system's part is.

Needs Debian's python3 (aiosmtpd) and msmtp. Prints a Markdown table."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
INTEGRATION = os.path.join(HERE, '..', 'tests', 'integration')
sys.path.insert(0, INTEGRATION)
import demo_messages  # noqa: E402


def run_measured(argv, **kwargs):
    """Runs one process to its end; answers (exit status, wall seconds, CPU seconds)."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, **kwargs)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return process.returncode, time.perf_counter() - start, usage.ru_utime + usage.ru_stime


class Sink:
    def __init__(self, folder):
        self.folder = folder
        self.process = subprocess.Popen(['/usr/bin/python3', os.path.join(INTEGRATION, 'smtp_sink.py'),
                                         '--dir', folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline().split()[1])

    def count(self):
        n = 0
        while os.path.exists(os.path.join(self.folder, '%d.envelope' % (n + 1))):
            n += 1
        return n

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def relay_run(binary, root, sink, count):
    work = tempfile.mkdtemp(dir=root)
    for sub in ('drop', 'archive', 'temp'):
        os.mkdir(os.path.join(work, sub))
    demo_messages.write_backlog(os.path.join(work, 'drop'), count)
    profiles = os.path.join(work, 'profiles.ini')
    with open(profiles, 'w') as f:
        f.write('[Profiles]\nDefaultProfile=bench\n[bench]\nurl=smtp://127.0.0.1:%d\nfrom=relay@example.org\n'
                % sink.port)
    ini = os.path.join(work, 'droprelay.ini')
    with open(ini, 'w') as f:
        f.write('[System]\nSmtp_DropMail_path=%s/drop/\ndomain_name=example.org\nsend_copy_to=archive@example.org\n'
                'send_mail=1\nmoveto_path=%s/archive/\ntemppath=%s/temp/\n'
                'cycle_interval_ms=0\nhtml_wait_ms=0\n' % (work, work, work))
    env = dict(os.environ, DROPRELAY_PROFILES=profiles)
    for name in ('DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM'):
        env.pop(name, None)
    before = sink.count()
    status, wall, cpu = run_measured([binary, '--config', ini], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    delivered = sink.count() - before
    if status != 0 or delivered != count or os.listdir(os.path.join(work, 'drop')):
        sys.exit('relay run failed: status %d, %d of %d delivered' % (status, delivered, count))
    # The composed messages, as the server received them, for msmtp to send again.
    composed = os.path.join(work, 'composed')
    os.mkdir(composed)
    for n in range(before + 1, before + count + 1):
        shutil.copy(os.path.join(sink.folder, '%d.eml' % n), composed)
        shutil.copy(os.path.join(sink.folder, '%d.envelope' % n), composed)
    return wall, cpu, composed


def msmtp_run(sink, composed):
    numbers = sorted(int(name.split('.')[0]) for name in os.listdir(composed) if name.endswith('.eml'))
    before = sink.count()
    cpu = 0.0
    start = time.perf_counter()
    for n in numbers:
        with open(os.path.join(composed, '%d.envelope' % n)) as f:
            envelope = json.load(f)
        with open(os.path.join(composed, '%d.eml' % n), 'rb') as message:
            status, _, used = run_measured(
                ['msmtp', '--host=127.0.0.1', '--port=%d' % sink.port, '--auth=off', '--tls=off',
                 '--from=' + envelope['mail_from'], '--'] + envelope['rcpt_tos'], stdin=message)
        if status != 0:
            sys.exit('msmtp failed on message %d' % n)
        cpu += used
    wall = time.perf_counter() - start
    if sink.count() - before != len(numbers):
        sys.exit('msmtp delivered %d of %d' % (sink.count() - before, len(numbers)))
    return wall, cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--bin', required=True)
    parser.add_argument('--messages', type=int, default=1000)
    parser.add_argument('--runs', type=int, default=3)
    parser.add_argument('--work', default=None)
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix='droprelay-relay-bench-', dir=args.work)
    os.mkdir(os.path.join(root, 'received'))
    sink = Sink(os.path.join(root, 'received'))
    results = {'droprelay': [], 'msmtp': []}
    try:
        for run in range(args.runs):
            wall, cpu, composed = relay_run(os.path.abspath(args.bin), root, sink, args.messages)
            results['droprelay'].append((wall, cpu))
            results['msmtp'].append(msmtp_run(sink, composed))
            print('run %d: droprelay %.2f s (CPU %.2f s), msmtp %.2f s (CPU %.2f s)'
                  % (run + 1, wall, cpu, *results['msmtp'][-1]), file=sys.stderr)
    finally:
        sink.stop()
        shutil.rmtree(root, True)

    n = args.messages
    print('| sender (%d messages, median of %d runs) | wall time | messages/s | CPU per message |' % (n, args.runs))
    print('|---|---:|---:|---:|')
    for name, label in (('droprelay', 'droprelay, one process, `cycle_interval_ms=0`, `html_wait_ms=0`'),
                        ('msmtp', 'msmtp, one process per message')):
        wall = statistics.median(w for w, _ in results[name])
        cpu = statistics.median(c for _, c in results[name])
        print('| %s | %.2f s | %.0f | %.2f ms |' % (label, wall, n / wall, 1000 * cpu / n))


if __name__ == '__main__':
    main()
