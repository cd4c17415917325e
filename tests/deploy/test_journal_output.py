#!/usr/bin/python3
"""The log's copy for the system log, with the real headless relay and a real SMTP server:

- started as systemd starts it (standard error on the journal, JOURNAL_STREAM naming that stream),
  every log line also goes to standard error with the journal's priority prefix: a refused message
  (550) gives <3> lines and no <4>, a deferred one (451) <4> lines and no <3>, the rest is <6>;
  UTF-8, no timestamps. Which lines carry which priority is the relay's decision from what
  happened, so the test looks at the priorities an outcome gives, not at the wording of lines;
- a JOURNAL_STREAM inherited from elsewhere (not standard error's stream) gives no copy;
- with [system] syslog=<socket>, the lines go to that syslog socket (one of the test's own) as
  RFC 3164 datagrams of facility daemon, and not to standard error;
- the file log is unchanged: timestamps, CR LF, Russian in UTF-8.

Needs DROPRELAY_HEADLESS_BIN and DROPRELAY_SOURCE_DIR (set by CTest)."""

import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ['DROPRELAY_HEADLESS_BIN']
SOURCE = os.environ['DROPRELAY_SOURCE_DIR']
SINK = os.path.join(SOURCE, 'tests', 'integration', 'smtp_sink.py')

MESSAGE = (b'From: a@example.net\r\nTo: ivan@example.net\r\nSubject: =?UTF-8?B?0J/RgNC40LLQtdGC?=\r\n'
           b'\r\nbody\r\n')


class Sink:
    def __init__(self, folder, *options):
        self.process = subprocess.Popen(['/usr/bin/python3', SINK, '--dir', folder, *options],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().split()
        assert line and line[0] == 'PORT', line
        self.port = int(line[1])

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


class JournalOutput(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix='droprelay-journal-')
        self.work = self.tmp.name
        for name in ('drop', 'archive', 'tmp', 'sink'):
            os.mkdir(os.path.join(self.work, name))
        self.ini = os.path.join(self.work, 'relay.ini')
        self.log = os.path.join(self.work, 'relay.log')
        self.err = os.path.join(self.work, 'err')

    def tearDown(self):
        self.tmp.cleanup()

    def configure(self, sink, extra=''):
        profiles = os.path.join(self.work, 'profiles.ini')
        with open(profiles, 'w') as f:
            f.write('[Profiles]\nDefaultProfile=sink\n[sink]\nurl=smtp://127.0.0.1:%d\nfrom=relay@example.org\n'
                    % sink.port)
        with open(self.ini, 'w') as f:
            f.write('[System]\nSmtp_DropMail_path=%s/drop/\ndomain_name=corp.example\nsend_mail=1\n'
                    'moveto_path=%s/archive/\ntemppath=%s/tmp/\ncycle_interval_ms=100\n%s'
                    % (self.work, self.work, self.work, extra))
        with open(os.path.join(self.work, 'drop', 'm.eml'), 'wb') as f:
            f.write(MESSAGE)
        self.env = dict(os.environ, DROPRELAY_PROFILES=profiles)
        for name in ('DISPLAY', 'WAYLAND_DISPLAY', 'JOURNAL_STREAM'):
            self.env.pop(name, None)

    def run_until(self, done, journal_stream=None, status=0):
        """Runs the relay with stderr on a file until done() holds or it ends by itself (then with
        `status`); a relay still running is stopped as systemd would."""
        with open(self.err, 'wb') as err:
            env = dict(self.env)
            if journal_stream is not None:
                st = os.fstat(err.fileno())
                env['JOURNAL_STREAM'] = journal_stream(st)
            relay = subprocess.Popen([BIN, '--config', self.ini], stderr=err, stdout=subprocess.DEVNULL, env=env)
            deadline = time.time() + 60
            while not done() and relay.poll() is None and time.time() < deadline:
                time.sleep(0.1)
            if relay.poll() is None:
                relay.send_signal(signal.SIGTERM)
                status = 0
            self.assertEqual(relay.wait(timeout=60), status)
        with open(self.err, 'rb') as f:
            return f.read().decode('utf-8')

    def read_log(self):
        with open(self.log, 'rb') as f:
            return f.read().decode('utf-8')

    def check_file_log(self):
        log = self.read_log()
        self.assertTrue(log.endswith('\r\n'))
        lines = [line for line in log.split('\r\n') if line]
        self.assertRegex(lines[0], r'^\d\d\.\d\d\.\d{4} \d{1,2}:\d\d:\d\d Начало работы\.\.\.$')
        self.assertRegex(lines[-1], r'Завершение работы\.\.\.$')

    def test_journal_stream_priorities(self):
        # The reply, the priority its lines must carry, the one they must not, and the exit status
        # of a run left to end by itself (the refused file is set aside; the deferred one waits).
        for code, prefix, other, status in (('550', '<3>', '<4>', 0), ('451', '<4>', '<3>', 75)):
            with self.subTest(code=code):
                sink = Sink(os.path.join(self.work, 'sink'), '--reject-rcpt', code)
                try:
                    self.configure(sink)
                    if os.path.exists(self.log):
                        os.unlink(self.log)
                    err = self.run_until(lambda: False, status=status,
                                         journal_stream=lambda st: '%d:%d' % (st.st_dev, st.st_ino))
                finally:
                    sink.stop()
                lines = err.splitlines()
                self.assertIn('<6>Начало работы...', lines)
                self.assertIn('<6>Найден файл m.eml', lines)
                self.assertIn('<6>Адресат после обработки: ivan@corp.example', lines)
                self.assertIn('<6>Тема: Привет', lines)
                self.assertTrue(any(line.startswith(prefix) for line in lines), err)
                self.assertFalse(any(line.startswith(other) for line in lines), err)
                self.assertEqual(lines[-1], '<6>Завершение работы...')
                # Every line carries a priority, and no timestamp (the journal stamps its own).
                self.assertTrue(all(line[:3] in ('<3>', '<4>', '<6>') for line in lines), err)
                self.assertFalse(any(line[3:5].isdigit() for line in lines), err)
                self.check_file_log()

    def test_database_failure_is_an_error(self):
        # The schedule correction against a data source that does not exist: its two lines are
        # errors for the journal, and the run goes on to relay the file.
        sink = Sink(os.path.join(self.work, 'sink'))
        try:
            self.configure(sink, 'correct_scheduled_time=1\nConnectionString=DSN=droprelay_no_such_source\n')
            err = self.run_until(lambda: os.listdir(os.path.join(self.work, 'archive')),
                                 journal_stream=lambda st: '%d:%d' % (st.st_dev, st.st_ino))
        finally:
            sink.stop()
        lines = err.splitlines()
        self.assertIn('<3>Ошибка при работе с базой данных', lines)
        failure = lines.index('<3>Ошибка при работе с базой данных')
        self.assertTrue(lines[failure - 1].startswith('<3>'), err)  # the driver's own text before it
        self.assertIn('<6>Найден файл m.eml', lines)

    def test_no_copy_for_an_inherited_stream(self):
        sink = Sink(os.path.join(self.work, 'sink'))
        try:
            self.configure(sink)
            err = self.run_until(lambda: False, journal_stream=lambda st: '%d:%d' % (st.st_dev, st.st_ino + 1))
        finally:
            sink.stop()
        self.assertEqual(err, '')
        self.assertEqual(os.listdir(os.path.join(self.work, 'archive')), ['m.eml'])

    def test_syslog_socket(self):
        path = os.path.join(self.work, 'log.sock')
        server = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        server.bind(path)
        server.settimeout(0.1)
        datagrams = []
        reading = [True]

        def read():
            # Read while the relay runs: it never waits for a full socket, it drops the line.
            while reading[0]:
                try:
                    datagrams.append(server.recv(4096).decode('utf-8'))
                except socket.timeout:
                    pass

        reader = threading.Thread(target=read)
        reader.start()
        sink = Sink(os.path.join(self.work, 'sink'), '--reject-rcpt', '550')
        try:
            self.configure(sink, 'syslog=%s\n' % path)
            # Journal stream present too: the explicit setting wins, nothing goes to stderr.
            err = self.run_until(lambda: False, journal_stream=lambda st: '%d:%d' % (st.st_dev, st.st_ino))
        finally:
            sink.stop()
            reading[0] = False
            reader.join()
            server.close()
        # No copy of the log on standard error; only the run's report of what it set aside.
        self.assertEqual(err, '<3>droprelay: quarantined 1 file (m.eml): сервер окончательно отказал в приеме\n')
        pid_part = r'\w{3} [ \d]\d \d\d:\d\d:\d\d droprelay\[\d+\]: '
        self.assertRegex(datagrams[0], '^<30>' + pid_part + r'Начало работы\.\.\.$')
        # Facility daemon: <27> for errors (the refused message), <30> for the rest, no warnings.
        for d in datagrams:
            self.assertRegex(d, '^<(27|30)>' + pid_part)
        self.assertTrue(any(d.startswith('<27>') for d in datagrams), datagrams)
        self.assertRegex(datagrams[-1], '^<30>' + pid_part + r'Завершение работы\.\.\.$')
        self.check_file_log()


if __name__ == '__main__':
    unittest.main(verbosity=2)
