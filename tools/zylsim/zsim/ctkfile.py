"""A reader of disks' change-tracking files, so that the changed areas zylsim answers come from
the writes a disk really had.

The file (little-endian): a 512-byte header, then one u32 per block, the number of the epoch
in which the block was last found changed (0: never). Header fields used here:

    0x00 magic 0xF61972A2      0x04 major version (1, or 2 for large files)   0x08 minor
    0x0C header size (512)     0x10 capacity in 512-byte sectors
    0x18 epoch (the next epoch number when the header was written)
    0x1C last change epoch     0x20 flags (bit 0: closed cleanly)
    0x24 block size (sectors)  0x28 number of blocks (capacity / block size, rounded up)
    0x2C change UUID (16 bytes)

A change id is "<change UUID>/<epoch>", the UUID as the tracker writes it ("52 1f ... 8c-0d
..."): the point the disk stood at when its file was read. The areas changed since such a
point are the blocks whose entry is above its epoch, under the same UUID (a re-created file
has a new UUID, and every earlier id is refused). "*" asks for every block ever written.
"""

import struct

MAGIC = 0xF61972A2
HEADER_SIZE = 512
SECTOR = 512
FLAG_CLEAN = 0x1
_HEADER = struct.Struct("<IIIIQIIIII16s")


class ChangeTrackingError(ValueError):
    """A file that cannot be trusted, or a change id that does not fit it. `change_id` tells
    which: True for the id, False for the file."""

    def __init__(self, message, change_id=False):
        super().__init__(message)
        self.change_id = change_id


def uuid_text(raw):
    return "-".join(" ".join("%02x" % b for b in raw[i:i + 8]) for i in (0, 8))


class TrackingFile:
    """One reading of a change-tracking file."""

    def __init__(self, path):
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as e:
            raise ChangeTrackingError("cannot read the change-tracking file %s: %s"
                                      % (path, e.strerror or e)) from None
        if len(data) < HEADER_SIZE:
            raise ChangeTrackingError("%s: %d bytes, shorter than the header" % (path, len(data)))
        (magic, major, minor, header_size, capacity, epoch, last_change, flags, block_size,
         blocks, uuid) = _HEADER.unpack_from(data)
        if magic != MAGIC:
            raise ChangeTrackingError("%s: bad magic %#x" % (path, magic))
        if major not in (1, 2) or minor != 0 or header_size != HEADER_SIZE:
            raise ChangeTrackingError("%s: unknown version %d.%d (header size %d)"
                                      % (path, major, minor, header_size))
        if block_size < 128 or blocks != -(-capacity // block_size):
            raise ChangeTrackingError("%s: %d blocks of %d sectors do not cover %d sectors"
                                      % (path, blocks, block_size, capacity))
        if len(data) != HEADER_SIZE + 4 * blocks:
            raise ChangeTrackingError("%s: %d bytes for %d blocks" % (path, len(data), blocks))
        if not flags & FLAG_CLEAN:
            raise ChangeTrackingError("%s: the disk is in use or was not closed cleanly" % path)
        self.path = path
        self.capacity = capacity * SECTOR
        self.epoch = epoch
        self.last_change_epoch = last_change
        self.block_bytes = block_size * SECTOR
        self.uuid = uuid_text(uuid)
        self.entries = struct.unpack_from("<%dI" % blocks, data, HEADER_SIZE)

    def change_id(self):
        return "%s/%d" % (self.uuid, self.epoch)

    def _since(self, change_id):
        """The epoch a change id names, checked against this file."""
        if change_id == "*":
            return 0
        uuid, slash, number = change_id.rpartition("/")
        if not slash or not number.isdigit():
            raise ChangeTrackingError("%r is not a change id" % change_id, True)
        if uuid != self.uuid:
            raise ChangeTrackingError("the change id %r is of another tracking epoch chain "
                                      "(the disk's is %s)" % (change_id, self.uuid), True)
        if int(number) > self.epoch:
            raise ChangeTrackingError("the change id %r is newer than the disk (%s)"
                                      % (change_id, self.change_id()), True)
        return int(number)

    def changed_areas(self, change_id):
        """[(start, length)] in bytes: the runs of blocks changed since the change id, the
        last one cut at the disk's end."""
        since = self._since(change_id)
        areas = []
        for block, entry in enumerate(self.entries):
            if entry <= since:
                continue
            start = block * self.block_bytes
            end = min(start + self.block_bytes, self.capacity)
            if areas and areas[-1][0] + areas[-1][1] == start:
                areas[-1] = (areas[-1][0], end - areas[-1][0])
            else:
                areas.append((start, end - start))
        return areas


class TrackedDisk:
    """A disk fixture whose change id and changed areas are read from its tracking file each
    time they are asked for."""

    def __init__(self, path):
        self.path = path

    def read(self):
        return TrackingFile(self.path)
