// Whether a user belongs to a group, as the user database says at this moment (primary group
// and supplementary groups): the rule both root programs apply before they act for a caller.
#pragma once

#include <QString>

#include <sys/types.h>

enum class GroupMembership { Member, NotMember, NoSuchUser, NoSuchGroup };

// An empty group name is NoSuchGroup. userName, when given, receives the user's name once the
// user is known.
GroupMembership UserGroupMembership(uid_t uid, const QString &group, QString *userName = nullptr);
