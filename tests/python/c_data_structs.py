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
