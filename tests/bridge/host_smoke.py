"""Loads the shared library the way a host binding does (ctypes) and calls the C interface."""
import ctypes
import json
import sys

EXPORTS = """nemGetRandomBytes rnemGetRandomBytes nemCombineJSON rnemCombineJSON nemParseParams
jsnemParseParams rnemParseParams nemCreateConnection jsnemCreateConnection rnemCreateConnection
nemCloseConnection jsnemCloseConnection rnemCloseConnection nemPingConnection jsnemPingConnection
rnemPingConnection nemCancelRequest jsnemCancelRequest nemCreateRows jsnemCreateRows rnemCreateRows
rustnemCreateRows jsnemPollRows jsnemAsyncCreateRows nemResultMetaData jsnemResultMetaData
rnemResultMetaData rustnemResultMetaData nemResultPOSIXlt rnemResultPOSIXlt rnemFetchRows
nemFetchRow jsnemFetchRow rustnemFetchRow nemNextResult jsnemNextResult rnemNextResult nemCloseRows
jsnemCloseRows rnemCloseRows rnemFreeCharPointer rnemFreeRawPointer nemFreePointer
jsnemFreePointer""".split()

c_char_pp = ctypes.POINTER(ctypes.c_char_p)
u64 = ctypes.c_uint64
i32 = ctypes.c_int32
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def take_error(lib, p):
    """Copies an error text the library returned and gives the memory back."""
    if not p:
        return None
    text = ctypes.cast(p, ctypes.c_char_p).value.decode()
    lib.nemFreePointer(u64(0), p)
    return text


def main(path):
    lib = ctypes.CDLL(path)
    for name in EXPORTS:
        check(hasattr(lib, name), "missing export " + name)

    lib.nemFreePointer.argtypes = [u64, ctypes.c_void_p]
    lib.jsnemFreePointer.argtypes = [u64, ctypes.c_void_p]
    lib.nemCombineJSON.argtypes = [ctypes.c_char_p, ctypes.c_char_p,
                                   ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_void_p)]
    lib.nemGetRandomBytes.argtypes = [u64, i32, ctypes.POINTER(ctypes.c_void_p),
                                      ctypes.POINTER(ctypes.c_void_p)]
    lib.nemCloseConnection.argtypes = [u64, u64, ctypes.POINTER(ctypes.c_void_p)]
    lib.nemPingConnection.argtypes = [u64, u64, ctypes.POINTER(i32)]
    lib.rnemCloseConnection.argtypes = [ctypes.POINTER(u64), ctypes.POINTER(u64),
                                        ctypes.POINTER(i32), ctypes.POINTER(u64)]
    lib.rnemFreeCharPointer.argtypes = [ctypes.POINTER(u64), ctypes.POINTER(i32),
                                        ctypes.POINTER(u64), ctypes.POINTER(ctypes.c_void_p)]
    lib.rnemCombineJSON.argtypes = [c_char_pp, c_char_pp, ctypes.POINTER(i32), ctypes.POINTER(u64),
                                    ctypes.POINTER(i32), ctypes.POINTER(u64)]

    # Free functions: a null pointer is allowed.
    lib.nemFreePointer(u64(0), None)
    lib.jsnemFreePointer(u64(0), None)

    # Combining parameter objects.
    err = ctypes.c_void_p()
    out = ctypes.c_void_p()
    lib.nemCombineJSON(b'{"b":"1","a":"x"}', b'{"b":"2","c":"<&>"}', ctypes.byref(err),
                       ctypes.byref(out))
    check(not err.value, "combine reported an error")
    combined = take_error(lib, out.value)
    check(combined == '{"a":"x","b":"2","c":"<&>"}', "combined text " + repr(combined))
    check(json.loads(combined) == {"a": "x", "b": "2", "c": "<&>"}, "combined JSON")

    # Random bytes, including a zero-byte buffer that still must be freed.
    for count in (0, 24):
        err = ctypes.c_void_p(1)
        buf = ctypes.c_void_p()
        lib.nemGetRandomBytes(u64(0), i32(count), ctypes.byref(err), ctypes.byref(buf))
        check(err.value is None, "random bytes reported an error")
        check(buf.value is not None, "random bytes returned null for %d" % count)
        lib.nemFreePointer(u64(0), buf)

    # Unknown handles.
    err = ctypes.c_void_p()
    lib.nemCloseConnection(u64(0), u64(12345), ctypes.byref(err))
    text = take_error(lib, err.value)
    check(text == "12345 is not a valid connection pool handle", "close text " + repr(text))
    status = i32(9)
    lib.nemPingConnection(u64(0), u64(12345), ctypes.byref(status))
    check(status.value == 0, "ping status")

    # The R error pair and the copy made by rnemFreeCharPointer.
    log = u64(0)
    handle = u64(4242)
    count = i32(-1)
    addr = u64(0)
    lib.rnemCloseConnection(ctypes.byref(log), ctypes.byref(handle), ctypes.byref(count),
                            ctypes.byref(addr))
    expected = b"4242 is not a valid connection pool handle"
    check(count.value == len(expected) + 1, "R byte count %d" % count.value)
    check(addr.value != 0, "R address")
    dest = ctypes.create_string_buffer(b"#" * (count.value + 3))
    dest_ptr = ctypes.c_void_p(ctypes.addressof(dest))
    lib.rnemFreeCharPointer(ctypes.byref(log), ctypes.byref(count), ctypes.byref(addr),
                            ctypes.byref(dest_ptr))
    raw = dest.raw
    check(raw[:count.value] == expected + b"\0", "R copy " + repr(raw))
    check(raw[count.value:count.value + 3] == b"###", "R copy went past its count")

    # A successful R call leaves the pair at (0, 0).
    first = ctypes.c_char_p(b'{"k":"v"}')
    second = ctypes.c_char_p(b"{}")
    ecount, eaddr, ccount, caddr = i32(-1), u64(7), i32(0), u64(0)
    lib.rnemCombineJSON(ctypes.byref(first), ctypes.byref(second), ctypes.byref(ecount),
                        ctypes.byref(eaddr), ctypes.byref(ccount), ctypes.byref(caddr))
    check((ecount.value, eaddr.value) == (0, 0), "R success pair")
    dest = ctypes.create_string_buffer(ccount.value)
    dest_ptr = ctypes.c_void_p(ctypes.addressof(dest))
    lib.rnemFreeCharPointer(ctypes.byref(log), ctypes.byref(ccount), ctypes.byref(caddr),
                            ctypes.byref(dest_ptr))
    check(dest.value == b'{"k":"v"}', "R combined copy " + repr(dest.value))

    if failures:
        for f in failures:
            print("FAILED:", f)
        return 1
    print("host smoke test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
