"""A FUSE file system that models what a power cut leaves on a disk, after
the idea of LazyFS: one flat directory whose files keep what is written to
them in a cache of the file system's own, made durable only by an fsync or
fdatasync of that file; names (create, rename, unlink) are made durable
only by an fsync of the directory. Writes through a shared mapping reach the
file system as writes when the kernel writes the pages back, and count the
same way.

When the power is cut, what is not durable is lost: the durable image is
saved to the state file and the process ends, leaving the mount dead (the
caller unmounts it). In torn mode a cut instead keeps, of each file, an
arbitrary subset of the 4 KiB pages written since its last sync (and either
its durable or its current length), and of each name either its durable or
its current binding: a disk that wrote part of its cache back.

The power is cut
  - before the K-th sync (fsync, fdatasync or a directory's fsync): --cut-at-sync K;
  - before the N-th change (a write, truncate, create, unlink, rename or
    sync): --cut-at-op N;
  - when any process creates the file ".powercut" in it.
At a clean unmount nothing is saved: only a cut leaves a state behind.

The state file is a pickle of {"files": {name: bytes}, "inodes": {name:
inode number}}; it is read at the start (as both the durable and the current
content) and written at a cut. Inode numbers stay with their files across
mounts, as on a disk.

Usage: powercut_fs.py STATE MOUNTPOINT [--cut-at-sync K] [--cut-at-op N]
       [--torn SEED] [--log FILE]
The log file gets one line per sync and change, and the counts at the end."""
import argparse
import errno
import os
import pickle
import random
import stat
import sys
import time

import fusepy

PAGE = 4096
CUT_NAME = ".powercut"


class Inode:
    def __init__(self, data=b"", mode=stat.S_IFREG | 0o644, uid=0, gid=0):
        self.data = bytearray(data)    # what reads see
        self.durable = bytes(data)     # what a cut keeps
        self.dirty = set()             # pages written since the last sync
        self.mode = mode
        self.uid = uid
        self.gid = gid
        self.mtime = time.time()


class PowerCutFS(fusepy.Operations):

    def __init__(self, state, cut_at_sync=None, cut_at_op=None, torn_seed=None, log=None):
        self.state = state
        self.cut_at_sync = cut_at_sync
        self.cut_at_op = cut_at_op
        self.random = random.Random(torn_seed) if torn_seed is not None else None
        self.log = log
        self.syncs = 0
        self.ops = 0
        self.inodes = {}
        self.names = {}           # name -> inode number, as processes see them
        self.durable_names = {}   # name -> inode number, as a cut keeps them
        with open(state, "rb") as f:
            image = pickle.load(f)
        inodes = image.get("inodes", {})
        self.next_ino = max(list(inodes.values()) + [1]) + 1
        for name, data in image["files"].items():
            ino = inodes.get(name) or self.new_ino()
            self.inodes[ino] = Inode(data)
            self.names[name] = ino
            self.durable_names[name] = ino

    # ---- Power ----

    def note(self, text):
        if self.log:
            self.log.write(text + "\n")
            self.log.flush()

    def cut(self, why):
        """Saves what a disk would hold now and ends the process."""
        image = {}
        chosen = {}
        for name in set(self.names) | set(self.durable_names):
            binding = self.durable_names.get(name)
            if self.random is not None and self.random.random() < 0.5:
                binding = self.names.get(name)
            if binding is not None:
                chosen[name] = binding
        for name, ino in chosen.items():
            image[name] = self.kept(self.inodes[ino])
        with open(self.state + ".tmp", "wb") as f:
            pickle.dump({"files": image, "inodes": chosen}, f)
            f.flush()
            os.fsync(f.fileno())
        os.rename(self.state + ".tmp", self.state)
        self.note("cut %s after %d syncs and %d changes" % (why, self.syncs, self.ops))
        os._exit(0)

    def kept(self, inode):
        if self.random is None or not inode.dirty:
            return inode.durable
        data = bytearray(inode.durable)
        length = len(inode.data) if self.random.random() < 0.5 else len(inode.durable)
        if len(data) < length:
            data.extend(b"\0" * (length - len(data)))
        del data[length:]
        for page in sorted(inode.dirty):
            if self.random.random() < 0.5:
                begin = page * PAGE
                end = min(begin + PAGE, length, len(inode.data))
                if begin < end:
                    data[begin:end] = inode.data[begin:end]
        return bytes(data)

    def change(self, what):
        self.ops += 1
        self.note("change %d %s" % (self.ops, what))
        if self.cut_at_op is not None and self.ops >= self.cut_at_op:
            self.cut("at change %d" % self.ops)

    def sync(self, what):
        self.syncs += 1
        self.note("sync %d %s" % (self.syncs, what))
        if self.cut_at_sync is not None and self.syncs >= self.cut_at_sync:
            self.cut("at sync %d" % self.syncs)
        self.change(what)

    # ---- Names ----

    def new_ino(self):
        ino = self.next_ino
        self.next_ino += 1
        return ino

    def lookup(self, path):
        name = path.lstrip("/")
        if name not in self.names:
            raise fusepy.FuseOSError(errno.ENOENT)
        return self.names[name]

    def getattr(self, path, fh=None):
        now = time.time()
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o777, st_nlink=2, st_uid=0, st_gid=0,
                        st_size=0, st_atime=now, st_mtime=now, st_ctime=now)
        ino = self.lookup(path)
        inode = self.inodes[ino]
        return dict(st_mode=inode.mode, st_nlink=1, st_uid=inode.uid, st_gid=inode.gid,
                    st_size=len(inode.data), st_ino=ino, st_atime=inode.mtime,
                    st_mtime=inode.mtime, st_ctime=inode.mtime, st_blocks=len(inode.data) // 512)

    def readdir(self, path, fh):
        return [".", ".."] + sorted(self.names)

    def statfs(self, path):
        return dict(f_bsize=PAGE, f_frsize=PAGE, f_blocks=1 << 22, f_bfree=1 << 21,
                    f_bavail=1 << 21, f_files=1 << 16, f_ffree=1 << 15, f_namemax=255)

    def create(self, path, mode, fi=None):
        name = path.lstrip("/")
        if name == CUT_NAME:
            self.cut("on request")
        if "/" in name:
            raise fusepy.FuseOSError(errno.EPERM)
        self.change("create " + name)
        ctx = fusepy.fuse_get_context()
        ino = self.new_ino()
        self.inodes[ino] = Inode(b"", stat.S_IFREG | (mode & 0o7777), ctx[0], ctx[1])
        self.names[name] = ino
        return ino

    def open(self, path, flags):
        return self.lookup(path)

    def unlink(self, path):
        name = path.lstrip("/")
        self.lookup(path)
        self.change("unlink " + name)
        del self.names[name]

    def rename(self, old, new):
        ino = self.lookup(old)
        self.change("rename %s %s" % (old, new))
        del self.names[old.lstrip("/")]
        self.names[new.lstrip("/")] = ino

    def mkdir(self, path, mode):
        raise fusepy.FuseOSError(errno.EPERM)

    def symlink(self, target, source):
        raise fusepy.FuseOSError(errno.EPERM)

    def link(self, target, source):
        raise fusepy.FuseOSError(errno.EPERM)

    def chmod(self, path, mode):
        inode = self.inodes[self.lookup(path)]
        inode.mode = stat.S_IFMT(inode.mode) | (mode & 0o7777)

    def chown(self, path, uid, gid):
        inode = self.inodes[self.lookup(path)]
        if uid != -1 and uid != 0xFFFFFFFF:
            inode.uid = uid
        if gid != -1 and gid != 0xFFFFFFFF:
            inode.gid = gid

    def utimens(self, path, times=None):
        self.inodes[self.lookup(path)].mtime = time.time()

    # ---- Data ----

    def inode_of(self, path, fh):
        return self.inodes[fh] if fh else self.inodes[self.lookup(path)]

    def read(self, path, size, offset, fh):
        return bytes(self.inode_of(path, fh).data[offset:offset + size])

    def write(self, path, data, offset, fh):
        inode = self.inode_of(path, fh)
        self.change("write %s %d+%d" % (path, offset, len(data)))
        end = offset + len(data)
        if len(inode.data) < offset:
            inode.data.extend(b"\0" * (offset - len(inode.data)))
        inode.data[offset:end] = data
        inode.dirty.update(range(offset // PAGE, (end + PAGE - 1) // PAGE))
        inode.mtime = time.time()
        return len(data)

    def truncate(self, path, length, fh=None):
        inode = self.inode_of(path, fh)
        self.change("truncate %s %d" % (path, length))
        old = len(inode.data)
        if length < old:
            del inode.data[length:]
        else:
            inode.data.extend(b"\0" * (length - old))
        low, high = min(old, length), max(old, length)
        inode.dirty.update(range(low // PAGE, (high + PAGE - 1) // PAGE + 1))
        inode.mtime = time.time()

    def fsync(self, path, datasync, fh):
        inode = self.inode_of(path, fh)
        self.sync("%s %s" % ("fdatasync" if datasync else "fsync", path))
        inode.durable = bytes(inode.data)
        inode.dirty.clear()
        return 0

    def fsyncdir(self, path, datasync, fh):
        self.sync("fsync directory")
        self.durable_names = dict(self.names)
        return 0

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("state")
    parser.add_argument("mountpoint")
    parser.add_argument("--cut-at-sync", type=int)
    parser.add_argument("--cut-at-op", type=int)
    parser.add_argument("--torn", type=int)
    parser.add_argument("--log")
    args = parser.parse_args()
    log = open(args.log, "a") if args.log else None
    fs = PowerCutFS(args.state, args.cut_at_sync, args.cut_at_op, args.torn, log)
    # hard_remove: an unlinked name goes at once, not renamed to .fuse_hidden
    # while the file is open; big_writes: writes of up to 128 KiB; use_ino:
    # the inode numbers are the model's.
    fusepy.FUSE(fs, args.mountpoint, foreground=True, nothreads=True, allow_other=True,
                hard_remove=True, big_writes=True, max_write=131072, use_ino=True)
    if log:
        log.write("unmounted after %d syncs and %d changes\n" % (fs.syncs, fs.ops))


if __name__ == "__main__":
    sys.exit(main())
