"""The running service owns its database files; the engineer's tool is a guest.
The tool's reads change neither the file nor its log, make no checkpoint and
move nothing, also while it holds the file open across the service's own
checkpoints; it refuses a repair while the service runs; and before it opens
anything it looks at the files as a start does, leaving a database that a
start refuses as the refusal kept it."""

import os
import subprocess
import time

import pytest

import fiscal
import walfile
from harness import PROBE_BINARY, PROBE_CODE, build_dir, sanitized, wait_for
from test_start_after_loss import checksums, cut_beside_its_log, expect_refused_start, named, receipt

UNCHANGED = "Файлы базы данных не изменены"
READS = [["shiftcounters"], ["queue"], ["fiscalmemory"], ["messages"], ["message", "1"]]
REPAIRS = [["token", "set", "5"], ["token", "clean"], ["status", "clean"], ["message", "1", "delete"]]


def files_but_index(vault) -> dict:
    """Every file of the data folder but the -shm index, in which every reader
    marks what it reads."""
    return {name: digest for name, digest in checksums(vault).items() if not name.endswith("-shm")}


def wal(vault):
    return vault.data_dir / (vault.db_path.name + "-wal")


def held_probe(vault, marker, *words) -> subprocess.Popen:
    """The tests' tool, held with its database open until `marker` is removed."""
    environment = dict(os.environ, TAXVAULT_ROOT=str(vault.root), VAULTPROBE_TEST_HOLD=str(marker))
    tool = subprocess.Popen([str(build_dir() / PROBE_BINARY), PROBE_CODE, *words], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment)
    wait_for(marker.exists, 30, what="the tool holding its database open")
    return tool


def test_a_read_held_open_across_the_services_checkpoint_leaves_the_service_its_files(vault, sim):
    vault.start()
    assert receipt(vault, "before")["serviceStatus"] == 0
    marker = vault.root / "hold"
    tool = held_probe(vault, marker, "shiftcounters")
    log_inode = wal(vault).stat().st_ino
    written = vault.db_path.stat().st_mtime_ns
    # The service writes its log into the file once the log is long enough.
    count = 1
    while vault.db_path.stat().st_mtime_ns == written:
        assert receipt(vault, "x" * 3000)["serviceStatus"] == 0
        count += 1
        assert count < 2000, "the service never checkpointed"
    marker.unlink()
    out, err = tool.communicate(timeout=30)
    assert tool.returncode == 0, err
    assert '"OPERATION_SELL"' in out

    assert wal(vault).stat().st_ino == log_inode, "the service's log is where it was"
    assert not list(vault.data_dir.glob("*.replaced-*"))
    for i in range(5):
        assert receipt(vault, "after-%d" % i)["serviceStatus"] == 0
        count += 1
    assert vault.stop() == 0
    vault.start()
    assert receipt(vault, "next start")["serviceStatus"] == 0
    assert vault.stop() == 0
    with vault.db() as db:
        assert db.counted_cash() == 100 * (count + 1)


def test_reads_of_a_stopped_service_change_neither_the_file_nor_its_log(vault, sim):
    vault.start()
    for i in range(3):
        assert receipt(vault, "r%d" % i)["serviceStatus"] == 0
    # Killed: what was acknowledged is in the log beside the file.
    vault.kill()
    before = files_but_index(vault)
    assert any(name.endswith("-wal") for name in before)
    for words in READS:
        result = vault.probe(*words)
        assert result.returncode in (0, 1), result
        assert files_but_index(vault) == before, words
    vault.start()
    assert receipt(vault, "again")["serviceStatus"] == 0


def test_a_repair_is_refused_while_the_service_runs_even_across_its_checkpoint_threshold(vault, sim):
    vault.start()
    # The log a few frames short of the length at which a commit checkpoints it.
    name = 0
    while not 990 <= walfile.valid_frames(wal(vault)) < 1000:
        name += 1
        command = "commandTicket" if walfile.valid_frames(wal(vault)) < 950 else "saveTicketRequest"
        vault.post(command, fiscal.ticket(total=100.0, name="r%d" % name))
    for words in REPAIRS:
        result = vault.probe(*words)
        assert result.returncode == 1, words
        assert result.stdout == (
            "База данных %s открыта работающим сервисом: остановите сервис и повторите команду\n"
            % named(vault, vault.db_path)), result.stdout
    assert receipt(vault, "after")["serviceStatus"] == 0
    assert vault.stop() == 0
    vault.start()
    assert receipt(vault, "next start")["serviceStatus"] == 0


def test_a_repair_of_a_stopped_service_writes_its_log_and_never_the_file(vault, sim):
    vault.start()
    assert receipt(vault, "r")["serviceStatus"] == 0
    vault.kill()
    file_before = vault.db_path.read_bytes()
    log_before = wal(vault).read_bytes()
    result = vault.probe("token", "set", "5")
    assert (result.returncode, result.stdout) == (0, "Установка токена выполнена\n"), result
    assert vault.db_path.read_bytes() == file_before, "no checkpoint"
    assert wal(vault).read_bytes() != log_before
    vault.start()
    assert vault.stop() == 0
    with vault.db() as db:
        assert db.service_data("transportdata")["token"] == 5


@pytest.mark.parametrize("cut", ["to nothing", "to half"])
def test_the_tool_leaves_a_database_a_start_refused_as_the_refusal_kept_it(vault, sim, cut):
    finding = cut_beside_its_log(vault, cut)
    expect_refused_start(vault, finding)

    kept = checksums(vault)
    for words in READS + REPAIRS:
        result = vault.probe(*words)
        assert result.returncode == 1, (words, result.stdout)
        assert result.stdout.startswith(finding) and result.stdout.endswith("\n%s\n" % UNCHANGED), result.stdout
        assert checksums(vault) == kept, words


def test_a_file_malformed_at_its_first_read_is_refused_on_the_one_road_and_gains_no_files(vault, sim):
    vault.start()
    assert receipt(vault, "r")["serviceStatus"] == 0
    assert vault.stop() == 0
    # The first page alone: the schema it points to is gone.
    os.truncate(vault.db_path, 1024)
    expect_refused_start(vault, "Ошибка выполнения запроса: database disk image is malformed (%s). Запрос: "
                                "SELECT count(*) FROM sqlite_master;" % named(vault, vault.db_path))


@pytest.mark.parametrize("frames, first, limited", [
    ([(4294967295, 5)], 4294967295, False),
    # Pages far beyond any database: a look that kept a bit per page would take
    # hundreds of MiB for a log of a few KiB.
    ([(4000000000 - i, 4000000000) for i in range(16)], 4000000000, True),
])
def test_a_log_naming_impossible_pages_is_refused_before_sqlite_reads_it(vault, sim, frames, first, limited):
    if limited and sanitized():
        pytest.skip("the sanitizer's shadow memory does not fit an address-space limit")
    vault.start()
    assert receipt(vault, "r")["serviceStatus"] == 0
    assert vault.stop() == 0
    walfile.write(wal(vault), frames)
    expect_refused_start(vault, "Журнал %s не может быть журналом этой базы данных: кадр 1 называет страницу %d"
                         % (named(vault, wal(vault)), first), address_space=512 * 1024 * 1024 if limited else None)


def test_a_start_waits_for_the_tool_that_holds_the_folder_and_ends_if_it_keeps_it(vault, sim):
    vault.start()
    assert vault.stop() == 0
    marker = vault.root / "hold"
    tool = held_probe(vault, marker, "queue")
    vault.spawn()
    assert vault.wait_exit(15) == 1
    assert "Папку базы данных %s держит другая программа: запущен другой сервис или утилита vaultprobe" % (
        vault.data_dir) in vault.log()

    vault.spawn()
    time.sleep(1)
    marker.unlink()
    assert tool.wait(30) == 0
    vault.wait_log("Таксволт запущен", 15)
    assert receipt(vault, "r")["serviceStatus"] == 0
