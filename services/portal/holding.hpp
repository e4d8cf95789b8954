// One address per session. The authorized set lets a device through by its MAC, but its
// classes and its mark are an address's: the firewall forwards an authorized device only from
// an address that carries a client mark, so traffic from any other address meets the portal
// instead of riding the default class with the whole WAN. The portal keeps that one address
// the device's session is held at: the one it last connected or met the portal from. Nothing
// here throws but marked_at.
#pragma once

#include <string>

namespace taluvex::portal {

// Whether ip carries a client mark for the interface its packets come in on: whether the
// firewall forwards an authorized device from ip. Throws nft::NftError when the marks cannot
// be read, so that a failed read never looks like no mark.
bool marked_at(const std::string& ip);

// The device shaped at ip and ip's mark confirmed: the mark is what lets it through, so a
// device whose mark is missing, or whose shaping or mark read failed, is withdrawn (out of the
// authorized set unless another session holds it, unshaped) and false comes back, never an
// answer that says connected while the firewall holds it at the portal.
bool shaped_with_mark(const std::string& mac, const std::string& ip);

// After the device's session was shaped at ip: every other address of the device (those its
// sessions recorded, those the neighbour tables list with its MAC) that still carries a mark
// loses its shaping and its open connections, unless another device's active session holds
// it. When the sessions or the marks cannot be read nothing is taken (a warning).
void release_other_addresses(const std::string& mac, const std::string& ip);

// A device whose session is active meets the portal from ip: unless ip carries the device's
// mark already, the session moves there (shaped at ip, ip recorded on its active vouchers and
// grants, the other addresses released). Nothing when the device's lock is taken or ip could
// not be shaped; a session that ended meanwhile leaves ip unshaped again.
void hold_session_at(const std::string& mac, const std::string& ip);

// The shaping rebuild, with the devices of active grants that the neighbour tables list at
// their recorded address shaped again beside the vouchers': a grant holder without its mark
// would be held at the portal.
void rebuild_shaping();

}  // namespace taluvex::portal
