"""A disk that runs full at any point of a command: once room is made again and
the service restarted, the command is counted exactly once or not at all, and
its reply said which."""

import json

import pytest

import fiscal
from sim import Answer

MIB = 1024 * 1024
# Room left on the disk for one command: none, a few pages, then more than the command needs.
ROOM = [0, 4096, 16384, 65536, 256 * 1024, MIB, 2 * MIB, 3 * MIB, 4 * MIB, 6 * MIB, 8 * MIB, 12 * MIB, 16 * MIB]
# Replies of a command that was not kept.
NOT_KEPT = {"Ошибка при работе с фискальной памятью", "Не удалось сохранить сообщение в очередь"}


def counters(vault) -> dict:
    """What the counters and the queue hold, as numbers."""
    def cash(text):
        return json.loads(text).get("OPERATION_SELL", {}).get("PAYMENT_CASH", 0)

    with vault.db() as db:
        shift = db.query("SELECT data FROM shiftcounters")
        protected = db.query("SELECT data FROM protectedcounters")
        return {
            "shift cash": cash(shift[0][0]) if shift else None,
            "deposits": json.loads(shift[0][0]).get("MONEY_PLACEMENT_DEPOSIT", 0) if shift else 0,
            "protected cash": cash(protected[0][0]) if protected else 0,
            "fiscal memory": [(number, cash(data)) for number, data in
                              db.query("SELECT shiftnum, data FROM fiscalmemory ORDER BY rowid")],
            "queue": [message["request"].get("sum") for _, message in db.messages()],
        }


def each_room(vault, disk, prepare, command, counted, once):
    """Runs the command once for each room on the disk, until one goes through:
    prepare() runs first with room to spare, command(number) gives the reply of
    the number-th try, counted(status block) says whether the reply tells of a
    kept command, and once(before, number) what the counters hold with it counted."""
    kept = False
    for number, room in enumerate(ROOM):
        vault.start()
        prepare()
        before = counters(vault)
        disk.leave(room)
        try:
            reply = command(number)
        finally:
            disk.clear()
        block = reply["kkmInfoObject"]
        kept = counted(block)
        assert kept or block["errorMessage"] in NOT_KEPT, block
        assert vault.stop() == 0
        if not kept:
            assert vault.probe("status", "clean").returncode == 0
        after = counters(vault)
        assert after == (once(before, number) if kept else before), "room %d, reply %s" % (room, block)
        if kept:
            break
    assert kept, "no room was enough"
    assert number > 0, "the disk never ran full"


def test_online_shift_close_is_counted_once_or_not_at_all(vault, sim, small_disk):
    def close(number):
        document = fiscal.close_shift(shift=10 + number)
        # A Z report of many sections: stored with the answer, it is more than SQLite
        # keeps in memory, so the stores reach the disk before the counters move.
        document["zReport"]["sections"] = {"%05d" % n + "x" * 200: {"operations": {}} for n in range(15000)}
        return vault.post("commandCloseShift", document, timeout=60)

    def once(before, number):
        return dict(before, **{
            "shift cash": None,
            "protected cash": before["protected cash"] + before["shift cash"],
            "fiscal memory": before["fiscal memory"] + [(10 + number, before["shift cash"])],
        })

    each_room(vault, small_disk,
              prepare=lambda: vault.post("commandTicket", fiscal.ticket(total=10)),
              command=close,
              counted=lambda block: block["serviceStatus"] == 0 and block["errorMessage"] == "",
              once=once)


def test_autonomous_money_placement_is_counted_once_or_not_at_all(vault, sim, small_disk):
    sim.default = Answer(action="close")

    def autonomous():
        if vault.status_block()["serviceStatus"] != 1:
            assert vault.post("commandTicket", fiscal.ticket(total=10))["kkmInfoObject"]["serviceStatus"] == 1

    def once(before, number):
        return dict(before, deposits=before["deposits"] + 100 + number, queue=before["queue"] + [100 + number])

    each_room(vault, small_disk,
              prepare=autonomous,
              command=lambda number: vault.post("commandMoneyPlacement",
                                                fiscal.money_placement(operation=0, amount=100 + number)),
              counted=lambda block: block["serviceStatus"] == 1 and block["errorMessage"] == "Сервис в автономном режиме",
              once=once)
