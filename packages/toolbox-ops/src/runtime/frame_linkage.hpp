#pragma once
// A coroutine template ends with these around its closing brace when it may
// be instantiated for a type of an unnamed namespace:
//
//     ...
//     ZORV_FRAME_LINKAGE_WARNING_OFF
//   }
//   ZORV_FRAME_LINKAGE_WARNING_ON
//
// Such an instantiation, and so its coroutine frame, has no linkage, but
// g++ 12 takes the frame for a type that has, and warns
// (-Wsubobject-linkage) about everything the frame keeps, the promise too.
// It reports that at the closing brace, and nowhere else.
#if defined(__GNUC__) && !defined(__clang__)
#define ZORV_FRAME_LINKAGE_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wsubobject-linkage\"")
#define ZORV_FRAME_LINKAGE_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define ZORV_FRAME_LINKAGE_WARNING_OFF
#define ZORV_FRAME_LINKAGE_WARNING_ON
#endif
