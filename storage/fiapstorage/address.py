"""Client addresses in the forms the service uses, in one place: the
server, the budget and the access rules all read them here.

An IPv4 client that reaches a dual-stack IPv6 socket shows as an
IPv4-mapped address (::ffff:192.0.2.1): it is known by its IPv4 address.
A link-local IPv6 address keeps its scope id (fe80::1%eth0) as the system
gives it; its network has none. Some proxies write an IPv6 address in
brackets: they are dropped.
"""

import ipaddress

# A network is its addresses' first this many bits, IPv4 and IPv6: an IPv6
# /64 is one machine's, or one site's.
NETWORK_PREFIXES = (24, 64)


def ip_of(text):
    """The address in `text` (an IPv4-mapped IPv6 address as IPv4; one in
    brackets, as some proxies write it, without them), or None."""
    if isinstance(text, str) and text.startswith("[") and text.endswith("]"):
        text = text[1:-1]
    try:
        address = ipaddress.ip_address(text)
    except (ValueError, TypeError):
        return None
    if address.version == 6 and address.ipv4_mapped is not None:
        return address.ipv4_mapped
    return address


def plain_address(text):
    """An address in the form the rules and the log use (an IPv4 client of
    a dual-stack socket, ::ffff:192.0.2.1, by its IPv4 address); anything
    that is not an address as it is."""
    address = ip_of(text)
    return text if address is None else str(address)


def network_of(address, prefixes=NETWORK_PREFIXES):
    """The network of an address, its first `prefixes` (IPv4, IPv6) bits, as
    a text (192.0.2.0/24, 2001:db8::/64), or None for what is no address."""
    try:
        ip = ipaddress.ip_address(address)
    except (ValueError, TypeError):
        return None
    bits = prefixes[0] if ip.version == 4 else prefixes[1]
    return str(ipaddress.ip_network((ip, bits), strict=False))
