/*
 * The parameter accessor: capacity, file name and grain of a create parameter block, read
 * from or written into the field of its create type.
 */
#include "base/log.h"
#include "ruvedod/base/devCreatPartition.h"
#include "ruvedod/base/ruveDodCreate.h"

// Reads or writes capacity, file name and grain without the caller knowing where a create type
// stores them. FieldsOf maps the block's create type to pointers into the block, or to a computed
// capacity, and RuveDodCreateParamGetOrSet then serves each requested value through that map. The
// flags left in the request tell which values were really served; a value the type lacks leaves
// its flag clear and is not an error.
#define CREATE_LOG_PREFIX "RUVEDOD-LIB_CREATE   : "

namespace {

/* Where a type keeps the three values; NULL where it has none. */
struct ParamFields {
   // The pointers lead into the caller's parameter block, so a store through them changes the
   // block itself.
   uint64_t *capacity;
   uint64_t capacityValue;       /* a capacity that can be read but not set */
   // Tells a known capacity of 0 from no capacity at all: a custom disk with an extent array but
   // numExtents 0 still reports 0.
   bool hasCapacityValue;
   char **fileName;
   uint64_t *grain;
   uint32_t *grain32;            /* the native types keep their grain in 32 bits */
};

bool FieldsOf(RuveDodCreateParam *param, ParamFields *fields)
{
   *fields = {};
   switch (param->createType) {
   case RUVEDOD_CREATE_CUSTOM: {
      fields->fileName = &param->fileName;
      const RuveDodCreateCustom &custom = param->u.custom;
      uint64_t sum = 0;
      // A custom disk has no capacity field of its own; extents of length 2048 and 4096 give 6144.
      // As only the sum is offered, a request to set the capacity changes nothing and its flag
      // stays clear.
      for (int32_t i = 0; i < custom.numExtents; i++) {
         sum += custom.extents[i].length;
      }
      fields->capacityValue = sum;
      fields->hasCapacityValue = true;
      return true;
   }
   case RUVEDOD_CREATE_SPARSE_SINGLE:
   case RUVEDOD_CREATE_SPARSE_SPLIT:
   case RUVEDOD_CREATE_STREAM_PACKED:
      fields->capacity = &param->u.sparse.capacity;
      fields->fileName = &param->fileName;
      fields->grain = &param->u.sparse.grainSize;
      return true;
   case RUVEDOD_CREATE_FLAT_SINGLE:
      fields->capacity = &param->u.flat.capacity;
      fields->fileName = &param->fileName;
      return true;
   case RUVEDOD_CREATE_LEGACY_SPARSE:
      fields->capacity = &param->u.legacySparse.capacity;
      fields->fileName = &param->fileName;
      return true;
   case RUVEDOD_CREATE_FLAT_SPLIT:
      fields->capacity = &param->u.splitFlat.capacity;
      fields->fileName = &param->fileName;
      return true;
   case RUVEDOD_CREATE_DEVICE_WHOLE:
      fields->fileName = &param->fileName;
      return true;
   case RUVEDOD_CREATE_DEVICE_PARTITIONS: {
      fields->fileName = &param->fileName;
      const DevCreatPartitionList *list = param->u.partitioned.partitions;
      if (list != nullptr && list->device != nullptr) {
         // Bytes become 512-byte sectors, rounded down: 1048576 bytes give 2048. Without a list or
         // a device the capacity stays unavailable.
         fields->capacityValue = list->device->sizeBytes / 512;
         fields->hasCapacityValue = true;
      }
      return true;
   }
   // These types share the native member of the union, so the pointers are right only while
   // createType is one of them.
   case 11: case 12: case 13: case 14: case 15: case 16: case 17: case 19: case 26: case 27:
      fields->capacity = &param->u.native.capacity;
      fields->fileName = &param->fileName;
      fields->grain32 = &param->u.native.cowGran;
      return true;
   case RUVEDOD_CREATE_TRANSPORT_PLUGIN:
      return true;
   default:
      return false;
   }
}

} // namespace

extern "C" RuveDodError RuveDodCreateParamGetOrSet(RuveDodCreateParam *param,
                                                   RuveDodCreateParamGetSet *request)
{
   if (param == nullptr || request == nullptr) {
      return RUVEDOD_INVAL;
   }
   // The request is both input and output: the wishes are copied out before it is cleared, so that
   // afterwards it holds results alone.
   const RuveDodCreateParamGetSet wanted = *request;
   *request = {};
   // Must come before FieldsOf, which would walk the missing extent array. The caller gets success
   // with no flag set, so the flags have to be checked as well as the result.
   if (param->createType == RUVEDOD_CREATE_CUSTOM && param->u.custom.extents == nullptr) {
      Warning(CREATE_LOG_PREFIX "%s: Invalid extent descriptor\n", "RuveDodCreateParamGetOrSet");
      return RUVEDOD_SUCCESS;
   }
   ParamFields fields;
   if (!FieldsOf(param, &fields)) {
      return RUVEDOD_INVAL;
   }

   // For each of the three values a set request wins over a get request; with both flags given,
   // only the set flag comes back.
   if ((wanted.flags & RUVEDOD_PARAM_SET_CAPACITY) != 0) {
      if (fields.capacity != nullptr) {
         *fields.capacity = wanted.capacity;
         request->capacity = wanted.capacity;
         request->flags |= RUVEDOD_PARAM_SET_CAPACITY;
      }
   } else if ((wanted.flags & RUVEDOD_PARAM_GET_CAPACITY) != 0) {
      if (fields.capacity != nullptr || fields.hasCapacityValue) {
         request->capacity = fields.capacity != nullptr ? *fields.capacity : fields.capacityValue;
         request->flags |= RUVEDOD_PARAM_GET_CAPACITY;
      }
   }

   if ((wanted.flags & RUVEDOD_PARAM_SET_FILENAME) != 0) {
      if (fields.fileName != nullptr) {
         *fields.fileName = wanted.fileName;
         // The pointer itself is stored, so block and request refer to the same string afterwards.
         request->fileName = wanted.fileName;
         request->flags |= RUVEDOD_PARAM_SET_FILENAME;
      }
   } else if ((wanted.flags & RUVEDOD_PARAM_GET_FILENAME) != 0) {
      if (fields.fileName != nullptr) {
         request->fileName = *fields.fileName;
         // A custom disk without a name of its own answers with the backing file of its first
         // extent. That may be NULL too, and the flag is set regardless.
         if (param->createType == RUVEDOD_CREATE_CUSTOM && request->fileName == nullptr &&
             param->u.custom.numExtents > 0) {
            request->fileName = param->u.custom.extents[0].backingFile;
         }
         request->flags |= RUVEDOD_PARAM_GET_FILENAME;
      }
   }

   if ((wanted.flags & RUVEDOD_PARAM_SET_GRAIN) != 0) {
      if (fields.grain != nullptr) {
         *fields.grain = wanted.grain;
         request->grain = wanted.grain;
         request->flags |= RUVEDOD_PARAM_SET_GRAIN;
      } else if (fields.grain32 != nullptr) {
         *fields.grain32 = static_cast<uint32_t>(wanted.grain);
         // Read back from the field, so the caller sees what was kept after narrowing to 32 bits:
         // a grain of 4294967424 is stored and reported as 128.
         request->grain = *fields.grain32;
         request->flags |= RUVEDOD_PARAM_SET_GRAIN;
      }
   } else if ((wanted.flags & RUVEDOD_PARAM_GET_GRAIN) != 0) {
      if (fields.grain != nullptr) {
         request->grain = *fields.grain;
         request->flags |= RUVEDOD_PARAM_GET_GRAIN;
      } else if (fields.grain32 != nullptr) {
         request->grain = *fields.grain32;
         request->flags |= RUVEDOD_PARAM_GET_GRAIN;
      }
   }
   return RUVEDOD_SUCCESS;
}
