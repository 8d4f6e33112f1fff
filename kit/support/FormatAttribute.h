#ifndef KIT_SUPPORT_FORMATATTRIBUTE_H
#define KIT_SUPPORT_FORMATATTRIBUTE_H

// Lets the compiler check printf-style arguments of kit functions. mingw-w64 needs the GNU
// archetype: the kit's printf calls go through its C99-conforming stdio, not the MS one.
#if defined(__MINGW32__)
#define KIT_FORMAT_PRINTF(formatIndex, firstArg) \
  __attribute__((format(gnu_printf, formatIndex, firstArg)))
#elif defined(__GNUC__) || defined(__clang__)
#define KIT_FORMAT_PRINTF(formatIndex, firstArg) \
  __attribute__((format(printf, formatIndex, firstArg)))
#else
#define KIT_FORMAT_PRINTF(formatIndex, firstArg)
#endif

#endif
