"""The budget of the work in flight: bytes of request bodies and of what
handlers make, shared by every connection, with a share for each client and
each network and a part kept for the clients that the access rules name.

The HTTP server (server.py) takes room here for each request and gives it
back once its answer has gone; a request that finds no room in time gets
Overloaded, which the server answers 503 with Retry-After.
"""

import asyncio
from typing import NamedTuple

from .address import NETWORK_PREFIXES, network_of

# A request that reads a body takes room for this much of it (less if it
# declares less) before its first byte; the rest as it arrives.
MIN_RESERVE = 16 * 1024
# A client's share of the budget, unless told: this part of it.
SHARE_PARTS = 32
# Work under way (bodies past their first room, query answers) holds at
# most this part of the budget: the rest is for the clients' shares.
WORK_PART = 0.75
# Clients that no access rule names hold at most the rest of the budget
# after this part of it, which stays for the ones a rule names.
RESERVE_PART = 0.25
# The clients of one network together hold this many clients' shares.
NETWORK_SHARES = 4
# How long a request waits for room in the budget before it is refused.
BUDGET_WAIT_S = 1.0


class Overloaded(Exception):
    """No room in the budget in time: the request is refused (the server
    answers 503 with Retry-After); the text says what was full."""


class Holder(NamedTuple):
    """Whose part of the budget a request takes: its client (an address),
    whether that client may take the room kept for named clients, and the
    network (see address.network_of) whose share it counts against as
    well as its own, or None."""
    client: object
    named: bool = True
    network: object = None

    @classmethod
    def of(cls, address, named, by_network, prefixes=NETWORK_PREFIXES):
        """The Holder of a client at `address`, counted by its network (its
        first `prefixes` bits, IPv4 and IPv6) too when `by_network`."""
        return cls(address, named, network_of(address, prefixes) if by_network else None)


class Budget:
    """Bytes of work in flight, shared by every connection.

    Room is taken in two ways. Some counts against the client's share as
    well: a request's first room, taken before a byte of its body has
    come, and a page: a client that sends heads and stalls, or asks for
    pages and does not read them, holds at most its share, however many it
    sends; and the clients of one network (an IPv6 /64 is one machine) hold
    at most `network_share` together. The rest, a body past its first room
    as it arrives and a query answer, is work under way: all clients
    together hold at most `work` bytes of that, so the rest of the budget
    stays for the shares (the gateways' small writes need nothing else),
    whatever a host or a few send.

    `reserve` bytes are kept for named clients (see Holder): the others
    take room only while the budget has more than that left, so that
    however many addresses send heads, a named gateway finds room.

    Waiters are served in the order they came, except that one waiting for
    its client's share, its network's, the reserve or room for work does
    not hold up the others. Bodies take their room piece by piece, so
    requests that each hold a part of it may all wait for more, and none
    could go on: then the one that began holding last is refused at once,
    and gives its room to the older ones."""

    def __init__(self, total, share, work, reserve=0, network_share=None):
        self.total = total
        self.share = share
        self.work = work
        self.reserve = reserve
        self.network_share = share if network_share is None else network_share
        self.used = 0
        self.working = 0  # bytes of work under way
        self.shared = {}  # client, or ("network", network) -> bytes its requests hold of its share
        self.holding = {}  # request -> [its number in the order it began holding work, bytes]
        self.began = 0
        self.waiters = []  # [client, size, shared, future, request], in order

    @staticmethod
    def _holder(client):
        return client if isinstance(client, Holder) else Holder(client)

    def _fits(self, client, size, shared):
        """Whether `size` more bytes fit now: True, or what is full
        ("share", "network", "work", "reserve" or "total")."""
        holder = self._holder(client)
        if shared:
            if self.shared.get(holder.client, 0) + size > self.share:
                return "share"
            if (holder.network is not None
                    and self.shared.get(("network", holder.network), 0) + size > self.network_share):
                return "network"
        elif self.working + size > self.work:
            return "work"
        if not holder.named and self.used + size > self.total - self.reserve:
            return "reserve"
        if self.used + size > self.total:
            return "total"
        return True

    def _count(self, client, size, shared, request):
        self.used += size
        if shared:
            holder = self._holder(client)
            for key in (holder.client, None if holder.network is None else ("network", holder.network)):
                if key is None:
                    continue
                held = self.shared.get(key, 0) + size
                if held:
                    self.shared[key] = held
                else:
                    self.shared.pop(key, None)
            return
        self.working += size
        if request is not None:
            if request not in self.holding:
                self.began += 1
                self.holding[request] = [self.began, 0]
            self.holding[request][1] += size
            if self.holding[request][1] <= 0:
                del self.holding[request]

    async def take(self, client, size, wait_s, shared=False, taken=0, request=None):
        """Takes `size` bytes for `request` (any object that stands for
        it) of `client` and returns what it took: of its share, or of work
        under way; no more than a request that holds `taken` bytes of that
        kind may. Raises Overloaded when there is no room within `wait_s`."""
        size = max(0, min(size, (self.share if shared else self.work) - taken))
        waiter = asyncio.get_running_loop().create_future()
        entry = [client, size, shared, waiter, request]
        self.waiters.append(entry)
        self._wake()
        try:
            if not waiter.done():
                async with asyncio.timeout(wait_s):
                    await waiter
            waiter.result()  # the Overloaded of a request refused to let older ones go on
            return size
        except Overloaded:
            raise
        except BaseException as exc:
            if waiter.done() and not waiter.cancelled() and waiter.exception() is None:
                if isinstance(exc, TimeoutError):
                    return size  # granted just as the wait ended
                self.give(client, size, shared, request)
                raise
            waiter.cancel()
            if entry in self.waiters:
                self.waiters.remove(entry)
            full = self._fits(client, size, shared)
            self._wake()  # a large request leaving the head of the line lets smaller ones in
            if not isinstance(exc, TimeoutError):
                raise
            if full == "share":
                text = "this client's requests hold its share of %d bytes" % self.share
            elif full == "network":
                text = "the requests of this client's network hold its share of %d bytes" % self.network_share
            elif full == "reserve":
                text = ("its work in flight is at its budget of %d bytes, less the %d kept for the clients "
                        "that the access rules name" % (self.total, self.reserve))
            elif full == "work":
                text = "the work under way holds its %d bytes of the budget" % self.work
            else:
                text = "its work in flight is at its budget of %d bytes" % self.total
            raise Overloaded("the service is busy: " + text) from None

    def give(self, client, size, shared=False, request=None):
        self._count(client, -size, shared, request)
        self._wake()

    def _wake(self):
        index = 0
        while index < len(self.waiters):
            client, size, shared, waiter, request = self.waiters[index]
            if waiter.done():
                # Its wait has just ended, and its task has yet to take it out.
                index += 1
                continue
            fits = self._fits(client, size, shared)
            if fits == "total":
                break  # the ones behind wait their turn
            if fits is True:
                self._count(client, size, shared, request)
                del self.waiters[index]
                waiter.set_result(None)
            else:
                index += 1
        self._unblock()

    def _unblock(self):
        """Refuses the youngest of the requests that hold work when each of
        them waits for more: none of them could go on."""
        if not self.holding:
            return
        waiting = {entry[4]: entry for entry in self.waiters if entry[4] is not None and not entry[3].done()}
        if any(request not in waiting for request in self.holding):
            return
        youngest = max(self.holding, key=lambda request: self.holding[request][0])
        entry = waiting[youngest]
        self.waiters.remove(entry)
        entry[3].set_exception(Overloaded(
            "the service is busy: the work under way holds its %d bytes of the budget, and older requests go "
            "first" % self.work))


def sized(budget_bytes, max_request_bytes, client_share=None):
    """The Budget of a server that takes request bodies of up to
    `max_request_bytes`: a client's share `client_share` (by default a
    SHARE_PARTS-th of the budget), work under way WORK_PART of it and
    RESERVE_PART kept for named clients, within what one largest request
    needs, and its network NETWORK_SHARES shares."""
    share = min(budget_bytes, max(MIN_RESERVE, client_share or budget_bytes // SHARE_PARTS))
    # Work under way may take what one largest request needs, at least.
    work = min(budget_bytes, max(int(budget_bytes * WORK_PART), max_request_bytes))
    # The others may still send one largest request.
    reserve = max(0, min(int(budget_bytes * RESERVE_PART), budget_bytes - max_request_bytes))
    return Budget(budget_bytes, share, work, reserve, min(budget_bytes, NETWORK_SHARES * share))
