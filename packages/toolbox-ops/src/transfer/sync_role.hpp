/*
 * Describes the sync role on the wire as a string enum, where Source is "source" and Dest is
 * "dest", each with its own doc text.
 */
#pragma once
#include "wire/wire.hpp"

namespace zorv::transfer {

// Which side of a tree synchronisation an invocation plays.
enum class SyncRoleV1 { Source, Dest };

inline const wire::StringEnum<SyncRoleV1>& describe(wire::tag_t<SyncRoleV1>) {
  // Built once on the first call and never destroyed, so the returned reference stays valid for
  // the rest of the program.
  static const auto& d = *new auto(wire::StringEnum<SyncRoleV1>("SyncRoleV1")
                            .doc({"Which side of the sync this invocation plays."})
                            .value(SyncRoleV1::Source, "source", "Source",
                                   {"Holds the authoritative content; ships the delta."})
                            .value(SyncRoleV1::Dest, "dest", "Dest",
                                   {"Holds the basis; reports its manifest and applies the delta."}));
  return d;
}

}  // namespace zorv::transfer
