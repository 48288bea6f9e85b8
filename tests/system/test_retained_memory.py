"""What the process keeps of the memory that it has freed."""

from concurrent.futures import ThreadPoolExecutor

ARENA_HEAP = 64 << 20


def allocator_arenas(pid):
    """The heaps of glibc's arenas besides the main one: each a mapping of 64 MiB, aligned to its size, of which a
    readable part is in use and the rest reserved."""
    mappings = []
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) == 5:
                start, end = (int(bound, 16) for bound in fields[0].split("-"))
                mappings.append((start, end, fields[1]))
    reserved = {start: end for start, end, permissions in mappings if permissions == "---p"}
    return sum(1 for start, end, permissions in mappings
               if permissions.startswith("rw") and start % ARENA_HEAP == 0
               and reserved.get(end, end) - start == ARENA_HEAP)


def test_many_threads_that_allocate_at_once_share_a_few_arenas(make_program):
    program = make_program()

    def browse(_):
        client = program.login()
        for _ in range(20):
            assert client.get("/").status_code == 200
            assert client.get("/patient/").status_code == 200

    with ThreadPoolExecutor(24) as pool:
        list(pool.map(browse, range(24)))
    # Each arena keeps freed memory of its own; by default there are up to eight for each core.
    assert allocator_arenas(program.process.pid) <= 3
