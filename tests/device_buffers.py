"""Device buffers of one test, from the runtime's own allocation calls, poisoned before any call so
that an unwritten element shows, and freed when the test ends (the ``mem`` fixture)."""

import numpy as np

POISON = 0xA5  # the byte pattern of every buffer before a call


class DeviceMemory:
    """Allocations of one test, filled with POISON, freed by close()."""

    def __init__(self, rt):
        self.rt = rt
        self._ptrs = []

    def alloc(self, nbytes):
        nbytes = max(int(nbytes), 1)  # an empty buffer still gets an address of its own
        ptr = self.rt.malloc(nbytes)
        self._ptrs.append(ptr)
        self.rt.memset(ptr, POISON, nbytes)
        return ptr

    def upload(self, array, ptr=None):
        """A copy of `array` in a new buffer, or over the buffer at `ptr`."""
        array = np.ascontiguousarray(array)
        if ptr is None:
            ptr = self.alloc(array.nbytes)
        if array.nbytes:
            self.rt.memcpy_h2d(ptr, array)
        return ptr

    def download(self, ptr, shape, dtype):
        """The buffer as an array, after all the device's work (launches on any stream) is done."""
        self.rt.synchronize()
        return self.rt.download(ptr, shape, dtype)

    def close(self):
        self.rt.synchronize()
        for ptr in self._ptrs:
            self.rt.free(ptr)
        self._ptrs.clear()
