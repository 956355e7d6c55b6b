"""Arrow C data interface structs built and broken with ctypes, for the boundary tests.

A batch is exported by pyarrow into capsules; a `Breakage` then changes fields of the exported
structs in place and swaps the root's release callback for one that counts its calls, puts every
changed field back and hands over to pyarrow's own release, so that the producer frees exactly what
it made however the struct was broken."""

import ctypes

RELEASE_ARRAY = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


class CArray(ctypes.Structure):
    pass


CArray._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(CArray))),
    ("dictionary", ctypes.POINTER(CArray)),
    ("release", ctypes.c_void_p),
    ("private_data", ctypes.c_void_p),
]


class CSchema(ctypes.Structure):
    pass


CSchema._fields_ = [
    ("format", ctypes.c_char_p),
    ("name", ctypes.c_void_p),
    ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(CSchema))),
    ("dictionary", ctypes.POINTER(CSchema)),
    ("release", ctypes.c_void_p),
    ("private_data", ctypes.c_void_p),
]

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def capsule_struct(capsule, name, struct):
    return struct.from_address(_get_pointer(capsule, name))


def child(node, *path):
    """The node reached from `node` by child indices; "dict" steps into the dictionary."""
    for step in path:
        node = node.dictionary.contents if step == "dict" else node.children[step].contents
    return node


class Breakage:
    """Broken capsules of one batch, and how often the producer's release ran."""

    def __init__(self, batch):
        self.schema_capsule, self.array_capsule = batch.__arrow_c_array__()
        self.root = capsule_struct(self.array_capsule, b"arrow_array", CArray)
        self.schema = capsule_struct(self.schema_capsule, b"arrow_schema", CSchema)
        self.releases = 0
        self._root_changes = []  # (field, original) of the root, which the consumer may move
        self._changes = []  # (struct, field, original) of structs the producer keeps in place
        self._keep = []
        self._producer_release = self.root.release
        self._counting = RELEASE_ARRAY(self._release)
        self.root.release = ctypes.cast(self._counting, ctypes.c_void_p).value

    def set(self, node, field, value):
        """Changes `field` of `node` (the root or a struct below it) to `value`."""
        descriptor = getattr(type(node), field)
        address = ctypes.addressof(node) + descriptor.offset
        original = ctypes.string_at(address, descriptor.size)
        if address == ctypes.addressof(self.root) + descriptor.offset:
            self._root_changes.append((descriptor.offset, original))
        else:
            self._changes.append((address, original))
        setattr(node, field, value)

    def set_pointer(self, array, index, value):
        """Changes item `index` of a pointer array the producer owns (buffers or children)."""
        self.set_int64(ctypes.cast(array, ctypes.c_void_p).value + 8 * index, value or 0)

    def set_int64(self, address, value):
        """Changes the eight bytes at `address`, in memory the producer owns."""
        self._changes.append((address, ctypes.string_at(address, 8)))
        ctypes.c_int64.from_address(address).value = value

    def memory(self, data):
        """The address of a copy of `data` that lives as long as the breakage."""
        buffer = ctypes.create_string_buffer(data, max(len(data), 64))
        self._keep.append(buffer)
        return ctypes.addressof(buffer)

    def set_name(self, schema, name):
        buffer = ctypes.create_string_buffer(name)
        self._keep.append(buffer)
        self.set(schema, "name", ctypes.addressof(buffer))

    def set_format(self, schema, format_text):
        """Points the format of `schema` (a struct the producer keeps) at a copy of `format_text`."""
        buffer = ctypes.create_string_buffer(format_text)
        self._keep.append(buffer)
        self.set_int64(ctypes.addressof(schema) + CSchema.format.offset, ctypes.addressof(buffer))

    def restore(self, root=None):
        for address, original in reversed(self._changes):
            ctypes.memmove(address, original, len(original))
        self._changes.clear()
        if root is not None:
            for offset, original in reversed(self._root_changes):
                ctypes.memmove(ctypes.addressof(root) + offset, original, len(original))
            self._root_changes.clear()

    def _release(self, pointer):
        self.releases += 1
        root = CArray.from_address(pointer)
        self.restore(root)
        root.release = self._producer_release
        RELEASE_ARRAY(self._producer_release)(pointer)

    def close(self):
        """Puts back what is still changed, then drops the capsules, releasing what the consumer
        left in them."""
        self.restore()
        del self.schema_capsule, self.array_capsule

    def capsules(self):
        return (self.schema_capsule, self.array_capsule)

    def __arrow_c_array__(self, requested_schema=None):
        return self.capsules()


class CStream(ctypes.Structure):
    _fields_ = [
        ("get_schema", ctypes.c_void_p),
        ("get_next", ctypes.c_void_p),
        ("get_last_error", ctypes.c_void_p),
        ("release", ctypes.c_void_p),
        ("private_data", ctypes.c_void_p),
    ]


_STREAM_CALL = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_LAST_ERROR = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)
_RELEASE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
_STREAM_NAME = b"arrow_array_stream"
_new_capsule = ctypes.pythonapi.PyCapsule_New
_new_capsule.restype = ctypes.py_object
_new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class StreamOf:
    """The one batch of an object offering __arrow_c_array__ (a `Breakage` included), handed over
    as a C stream instead: the schema as a copy whose release does nothing, so that the capsule
    keeps its own, and the array moved out of its capsule as the single-batch form moves it."""

    def __init__(self, source):
        self.source = source
        self._keep = []

    def __arrow_c_stream__(self, requested_schema=None):
        schema_capsule, array_capsule = self.source.__arrow_c_array__()
        schema = capsule_struct(schema_capsule, b"arrow_schema", CSchema)
        array = capsule_struct(array_capsule, b"arrow_array", CArray)
        handed = []

        def release_copy(pointer):
            CSchema.from_address(pointer).release = None

        def get_schema(_stream, out):
            ctypes.memmove(out, ctypes.addressof(schema), ctypes.sizeof(CSchema))
            CSchema.from_address(out).release = ctypes.cast(callbacks[0], ctypes.c_void_p).value
            return 0

        def get_next(_stream, out):
            if handed:
                CArray.from_address(out).release = None
                return 0
            ctypes.memmove(out, ctypes.addressof(array), ctypes.sizeof(CArray))
            array.release = None
            handed.append(True)
            return 0

        def release_stream(pointer):
            CStream.from_address(pointer).release = None

        callbacks = [_RELEASE(release_copy), _STREAM_CALL(get_schema), _STREAM_CALL(get_next),
                     _LAST_ERROR(lambda _stream: None), _RELEASE(release_stream)]
        stream = CStream(*(ctypes.cast(c, ctypes.c_void_p).value for c in callbacks[1:]), None)
        self._keep += [schema_capsule, array_capsule, callbacks, stream]
        return _new_capsule(ctypes.addressof(stream), _STREAM_NAME, None)


class StreamWithout:
    """pyarrow's C stream of `table` with the callback `callback` set to null, counting how often
    the producer's release of the stream runs."""

    def __init__(self, table, callback):
        self.table = table
        self.callback = callback
        self.releases = 0
        self._keep = []

    def __arrow_c_stream__(self, requested_schema=None):
        capsule = self.table.__arrow_c_stream__()
        stream = capsule_struct(capsule, _STREAM_NAME, CStream)
        setattr(stream, self.callback, None)
        producer_release = stream.release

        def release(pointer):
            self.releases += 1
            CStream.from_address(pointer).release = producer_release
            _RELEASE(producer_release)(pointer)

        counting = _RELEASE(release)
        self._keep.append(counting)
        stream.release = ctypes.cast(counting, ctypes.c_void_p).value
        return capsule
