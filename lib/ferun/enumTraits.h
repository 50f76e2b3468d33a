/*
 * Enumerations of the type libraries are C++ enumerations whose values go on the wire by name.
 * The generated libraries specialise EnumTraits<E> with kName (the type's wire name), kCount
 * and kNames (the value names, in the order of the enumerators).
 */
#pragma once

namespace Ferun {

template <class E>
struct EnumTraits;

} // namespace Ferun
