"""A statement that fails is reported once, by one layer, with the statement
and SQLite's text; what the failure means to the caller stands beside it."""

import os
import re
import shutil

import fiscal
from harness import Vault

ERROR_LINE = re.compile(r" ERROR \[[0-9a-f]+\] (\S+ - .*)$", re.MULTILINE)


def error_lines(log):
    return ERROR_LINE.findall(log)


def test_commands_on_a_replaced_file_report_each_failure_once(tmp_path, sim):
    vault = Vault(tmp_path / "root", sim.port)
    vault.start()
    try:
        assert vault.post("commandTicket", fiscal.ticket())["kkmInfoObject"]["serviceStatus"] == 0
        older = tmp_path / "older.db"
        shutil.copyfile(vault.db_path, older)
        os.replace(older, vault.db_path)

        finding = "Файл базы данных %s заменен другим файлом" % vault.db_path
        for command in range(4):
            before = len(vault.log())
            vault.post("commandTicket" if command % 2 else "getLastTicketRequest", fiscal.ticket())
            lines = error_lines(vault.log()[before:])
            assert len(lines) == len(set(lines)), "\n".join(lines)
            for line in lines:
                if "Ошибка выполнения запроса" in line:
                    assert re.search(r"dao - Ошибка выполнения запроса: .+\. Запрос: \S+", line), line
            if command == 0:
                assert any(line.endswith(finding) for line in lines), "\n".join(lines)
            else:
                # The finding stays the one line to look for: later commands add at most one.
                assert len(lines) <= 1, "\n".join(lines)
        assert vault.log().count(finding) == 1
        # Every path as the engineer writes it, the data folder's own slash not doubled.
        assert not re.search(r"[^:]//", vault.log())
        assert vault.stop() == 0
    finally:
        if vault.running:
            vault.kill()
