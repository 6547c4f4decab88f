#pragma once

#include <QString>

#include <functional>

namespace orvik::test {

// Runs `body` as a user whom file permissions stop. Root passes every permission check, so as
// root `body` runs in a forked child that hands `folder` and everything in it to the user nobody,
// lets that user reach the folder, and becomes that user before it starts; the child's failures
// fail the calling test. Any other user runs `body` here.
//
// A forked child has no thread but its own: objects that work on threads of their own are made
// inside `body`, never before it.
void asUnprivilegedUser(const QString& folder, const std::function<void()>& body);

// Runs `body` in a forked child that sees `folder` as a read-only mount, which stops writes by
// every user, root included: the child enters a mount namespace of its own (inside a user
// namespace of its own where plain unsharing is not allowed), binds the folder onto itself and
// makes the binding read-only. The mount ends with the child, so none is ever left behind; the
// child's failures fail the calling test. False, with nothing run and the reason in `why`, when
// this machine lets no process make such a mount. The same rule on threads holds.
bool inReadOnlyFolder(const QString& folder, const std::function<void()>& body, QString* why);

} // namespace orvik::test
