/*
 * The bundle reader of Parallels 3.x images: "DiskDescriptor.xml" with the disk parameters,
 * the snapshot tree and the storages, each a range of the disk with one image per snapshot.
 */
#pragma once

#include <cstdint>

struct ParallelsImage {
   char *guid;
   char *type;
   char *flags;                  /* NULL when the image has none */
   char *file;
};

struct ParallelsStorage {
   uint32_t start;
   uint32_t end;
   uint32_t blockSize;
   int32_t numImages;
   ParallelsImage *images;
};

struct ParallelsSnapshot {
   char *guid;
   char *parentGuid;
};

struct ParallelsDescriptor {
   uint32_t diskSize;
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors;
   uint32_t padding;             /* 0 when absent */
   int32_t numSnapshots;
   ParallelsSnapshot *snapshots; /* GUID -> ParentGUID, each GUID once */
   int32_t numStorages;
   ParallelsStorage *storages;   /* in reverse document order */
};

/* One extent of a snapshot: copies of its image's texts and its storage's range. */
struct ParallelsExtentList {
   char *guid;
   char *type;
   char *flags;
   char *file;
   uint32_t start;
   uint32_t end;
   uint32_t blockSize;
   ParallelsExtentList *next;
};

extern "C" {
/*
 * Reads the XML file at path into desc (zeroed first). The file is read without entity
 * substitution, DTD loading or network access. False, with desc freed, on any missing or
 * malformed part.
 */
bool ParallelsDescriptorParse(const char *path, ParallelsDescriptor *desc);
/* The snapshot's extents from sector 0 to Disk_size, the snapshot being the image of file. */
bool ParallelsDescriptorGetSnapshotExtents(const ParallelsDescriptor *desc, const char *file,
                                           ParallelsExtentList **list, int32_t *count);
/* The parent's image file (into desc; NULL for a snapshot without parent); false when unknown. */
bool ParallelsDescriptorGetParentGUID(const ParallelsDescriptor *desc, const char *guid,
                                      const char **parentFile);
void ParallelsDescriptorFree(ParallelsDescriptor *desc);
void ParallelsDescriptorFreeExtentList(ParallelsExtentList *list);
}
