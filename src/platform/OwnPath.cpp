#include "platform/OwnPath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

const char* typeName(mode_t type) { return type == S_IFDIR ? "folder" : "regular file"; }

std::string callFailure(const char* call, const std::string& path, int error) {
  return std::string(call) + "(" + path + ") failed: " + std::strerror(error);
}

std::string withoutTrailingSlashes(const std::string& name) {
  std::string trimmed = name;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return trimmed;
}

std::string notOwnedReason(const std::string& path, uid_t owner) {
  return path + " belongs to uid " + std::to_string(owner) + ", not to this user (uid " +
         std::to_string(::geteuid()) + ")";
}

}  // namespace

int openFolderNoFollow(int dirFd, const std::string& name) {
  return ::openat(dirFd, withoutTrailingSlashes(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool isSymbolicLink(int dirFd, const std::string& name) {
  const int saved = errno;
  struct stat info {};
  const bool link =
      ::fstatat(dirFd, withoutTrailingSlashes(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
  errno = saved;
  return link;
}

int checkOwnDescriptor(int fd, const std::string& path, mode_t type, std::string* why, struct stat* info) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    if (why != nullptr) *why = callFailure("fstat", path, error);
    return error;
  }
  if (info != nullptr) *info = status;
  if ((status.st_mode & S_IFMT) != type) {
    if (why != nullptr) *why = path + " is not a " + typeName(type);
    return EPERM;
  }
  if (status.st_uid != ::geteuid()) {
    if (why != nullptr) *why = notOwnedReason(path, status.st_uid);
    return EPERM;
  }
  return 0;
}

int checkOwnEntry(int dirFd, const std::string& name, const std::string& path, std::string* why, struct stat* info) {
  struct stat status {};
  if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    if (why != nullptr) *why = callFailure("fstatat", path, error);
    return error;
  }
  if (info != nullptr) *info = status;
  if (S_ISLNK(status.st_mode)) {
    if (why != nullptr) *why = path + " is a symbolic link";
    return ELOOP;
  }
  if (status.st_uid != ::geteuid()) {
    if (why != nullptr) *why = notOwnedReason(path, status.st_uid);
    return EPERM;
  }
  return 0;
}

OwnFolder openOwnFolder(int dirFd, const std::string& name, const std::string& path) {
  OwnFolder folder;
  const int fd = openFolderNoFollow(dirFd, name);
  if (fd < 0) {
    folder.error = errno;
    // With O_DIRECTORY a link answers ENOTDIR; the entry itself says which it is.
    if ((folder.error == ENOTDIR || folder.error == ELOOP) && isSymbolicLink(dirFd, name)) {
      folder.error = ELOOP;
      folder.why = path + " is a symbolic link";
    } else {
      folder.why = callFailure("open", path, folder.error);
    }
    return folder;
  }
  struct stat info {};
  folder.error = checkOwnDescriptor(fd, path, S_IFDIR, &folder.why, &info);
  if (folder.error == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (::fchmod(fd, 0700) != 0) {
      folder.error = errno;
      folder.why = callFailure("fchmod", path, folder.error);
    } else {
      folder.tightenedFrom = info.st_mode & 07777;
    }
  }
  if (folder.error != 0) {
    ::close(fd);
    return folder;
  }
  folder.fd = fd;
  return folder;
}

}  // namespace platform
