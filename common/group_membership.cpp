// Implementation of group_membership.h.
#include "common/group_membership.h"

#include <QByteArray>

#include <algorithm>
#include <grp.h>
#include <pwd.h>
#include <vector>

GroupMembership UserGroupMembership(uid_t uid, const QString &group, QString *userName)
{
    passwd entry{};
    passwd *user = nullptr;
    // user->pw_name points into this buffer, so it must live until getgrouplist has run.
    QByteArray userStorage(16384, Qt::Uninitialized);
    // getpwuid_r returns 0 with a null result for an unknown uid, so both are tested.
    if (::getpwuid_r(uid, &entry, userStorage.data(), size_t(userStorage.size()), &user) != 0 || !user)
        return GroupMembership::NoSuchUser;
    if (userName)
        *userName = QString::fromLocal8Bit(user->pw_name);
    struct group groupEntry {
    };
    struct group *found = nullptr;
    QByteArray groupStorage(65536, Qt::Uninitialized);
    if (group.isEmpty() ||
        ::getgrnam_r(group.toLocal8Bit().constData(), &groupEntry, groupStorage.data(),
                     size_t(groupStorage.size()), &found) != 0 ||
        !found)
        return GroupMembership::NoSuchGroup;
    const gid_t wanted = found->gr_gid;
    if (user->pw_gid == wanted)
        return GroupMembership::Member;
    // getgrouplist says how many groups there are when the list is too short.
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        int count = int(groups.size());
        if (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) >= 0) {
            // Cuts off the unfilled tail: its zeros would match when wanted is gid 0.
            groups.resize(size_t(count));
            return std::find(groups.begin(), groups.end(), wanted) != groups.end()
                       ? GroupMembership::Member
                       : GroupMembership::NotMember;
        }
        // A reported count of 200 gives 200 entries; a count no larger than the list still doubles
        // it, 64 to 128, so each retry has more room.
        groups.resize(std::max(size_t(count), groups.size() * 2));
    }
    // Four lists too short end as NotMember, so an unfinished lookup never grants membership.
    return GroupMembership::NotMember;
}
