/*
 * The device log prefix: every verbose message of a device begins with
 * "[%08llx]", the object id text read as a hexadecimal number. The text is
 * read anew for every message, since it is the host's and costs little.
 */
#include <cstdlib>

#include "sintela.h"

unsigned long long sintela_log_prefix(const char *objid)
{
	/* strtoll takes leading blanks, a sign and 0x, stops at the first
	 * non-hexadecimal character and gives 0 without digits. */
	return objid ? static_cast<unsigned long long>(std::strtoll(objid, nullptr, 16)) : 0;
}
