/*
 * Reads one sequence at a time: the lead byte gives its length and top bits, each continuation
 * byte adds six more, and the finished code point is range-checked before the walk moves on.
 */
#include "Utf8.h"

#include <cstdint>

bool isValidUtf8 (const char* data, size_t size) noexcept
{
    const auto* s = reinterpret_cast<const uint8_t*> (data);
    size_t i = 0;

    while (i < size)
    {
        const auto c = s[i];
        if (c < 0x80)
        {
            ++i;
            continue;
        }

        size_t extra;
        uint32_t cp;
        if ((c & 0xe0) == 0xc0)
        {
            extra = 1;
            cp = c & 0x1fu;
        }
        else if ((c & 0xf0) == 0xe0)
        {
            extra = 2;
            cp = c & 0x0fu;
        }
        else if ((c & 0xf8) == 0xf0)
        {
            extra = 3;
            cp = c & 0x07u;
        }
        else
            return false;

        for (size_t k = 1; k <= extra; ++k)
        {
            if (i + k >= size || (s[i + k] & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3fu);
        }

        // Indexed by the number of continuation bytes: C0 AF decodes to 0x2F, below the 0x80 that
        // first needs two bytes, so it is refused.
        static constexpr uint32_t smallest[] = { 0, 0x80, 0x800, 0x10000 };
        if (cp < smallest[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;

        i += extra + 1;
    }

    return true;
}
