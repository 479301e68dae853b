/*
 * Lists the stored fields of a volume on top of the base record's, in a table built once on first
 * use.
 */
#include "models/volume.hpp"

namespace tolvu::models {

const FieldTable<Volume>& Volume::Fields() {
  static const FieldTable<Volume> t = WithBaseFields<Volume>({
      MakeField<Volume, &Volume::name>("name", "Name"),
      MakeField<Volume, &Volume::type>("type", "Type"),
      MakeField<Volume, &Volume::sizeGb>("sizeGb", "SizeGB"),
  });
  return t;
}

}  // namespace tolvu::models
