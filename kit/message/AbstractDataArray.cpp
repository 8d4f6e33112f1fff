/*
 * Shared defaults: an empty item reference unless a leaf overrides it, and Flatten as FlattenAux
 * with no item limit.
 */
#include "kit/message/AbstractDataArray.h"

namespace kit {
namespace kit_private {

RefCountableRef AbstractDataArray::GetItemAtAsRefCountableRef(uint32_t /*index*/) const {
  return RefCountableRef();
}

void AbstractDataArray::Flatten(ByteWriter& writer) const { FlattenAux(writer, UINT32_MAX); }

}  // namespace kit_private
}  // namespace kit
