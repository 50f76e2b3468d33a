/*
 * Descriptors with their objects, through the "dreen" test back-end on storage of kind 2:
 * creation with the lock file of a swap-like class, the refusal on a file system, clones,
 * opens, legacy ids, and deletion (forced, of a missing object, against a lock file held by
 * another process).
 */
#include "objlib/objDescLib.h"

#include "base/utilMem.h"
#include "objlib/objDescLibInt.h"
#include "objlib/objLib.h"
#include "objlib/tests/support/objDescTestBackend.h"
#include "tools/testsupport/log_recorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace objdesctest;

// Puts the descriptor tests on storage of kind 2, where the back-end can keep objects. The kind is
// set after the base class has prepared its own state; on kind 0 the creations would be refused
// with 11.
class ObjDescObjects : public DescriptorTest {
protected:
   void SetUp() override {
      DescriptorTest::SetUp();
      ObjLib_SetTestStorageKind(OBJLIB_TYPE_DREEN);
   }

   /* Creates a descriptor of the path's class and returns its object id. */
   std::string Create(const std::string &name, uint64_t size = 4096) {
      // EXPECT is used because an ASSERT contains a plain return and does not compile in a
      // function with a result. After a failed creation the test goes on with whatever id the
      // reading gives.
      const std::string path = Path(name);
      EXPECT_EQ(ObjDescLib_Create(path.c_str(), nullptr, ObjDescLib_GetPathClass(path.c_str()),
                                  0, size),
                0u);
      // The id is taken from the descriptor file and not from the back-end, so callers compare the
      // store with what the file really names.
      return ReadBack(path).id;
   }
};

TEST_F(ObjDescObjects, SwapDescriptorWithItsLockFile) {
   const std::string path = Path("vm.vswp");
   ASSERT_EQ(ObjDescLib_CreateEx(path.c_str(), nullptr, OBJLIB_CLASS_SWAP, 1, 1 << 20, nullptr),
             0u);
   // The lock file's full path is stored as a parameter of the descriptor.
   EXPECT_EQ(ReadFileText(path), "# Object DescriptorFile\n"
                             "version = \"1\"\n"
                             "\n"
                             "objectID = \"dreen://obj-1\"\n"
                             "object.class = \"swap\"\n"
                             "\n"
                             "swapObj.lock = \"" +
                                path + ".lck\"\n");
   EXPECT_TRUE(Exists(path + ".lck"));
   // The lock file has no content; what counts is that it exists and that a process can hold a
   // lock on it.
   EXPECT_EQ(ReadFileText(path + ".lck"), "");
   EXPECT_EQ(ObjectSize("dreen://obj-1"), 1u << 20);
   EXPECT_EQ(Record().createClass, OBJLIB_CLASS_SWAP);
   EXPECT_EQ(ObjDescLib_CheckObject(path.c_str()), 0u);

   // The deletion hands the descriptor's parameters back after the file is gone. They belong to
   // the caller, who destroys them.
   DDB *params = nullptr;
   EXPECT_EQ(ObjDescLib_Unlink(path.c_str(), 0, &params), 0u);
   EXPECT_EQ(PairsOf(params), (Pairs{{OBJDESC_LOCK_PARAM, path + ".lck"}}));
   DDB_Destroy(params);
   EXPECT_FALSE(Exists(path));
   EXPECT_FALSE(Exists(path + ".lck"));
   EXPECT_FALSE(HasObject("dreen://obj-1"));
   // An object of the swap class is deleted with flag 2, and the back-end is told the descriptor's
   // directory.
   EXPECT_EQ(Record().unlinkFlags, 2u);
   EXPECT_EQ(Record().unlinkBaseDir, mDir);
   EXPECT_EQ(CountLogged("OBJDESC-LIB :  Unlinked descriptor file: " + path), 1u);
}

TEST_F(ObjDescObjects, NoDescriptorsOnAFileSystem) {
   ObjLib_SetTestStorageKind(0);
   const std::string path = Path("vm.vswp");
   // The refusal must leave no trace, so the descriptor, the lock file and the store are looked at
   // one by one.
   EXPECT_EQ(ObjDescLib_Create(path.c_str(), nullptr, OBJLIB_CLASS_SWAP, 0, 4096), 11u);
   EXPECT_EQ(CountLogged("OBJDESC-LIB :  File backend is not supported, '" + path + "'.\n"), 1u);
   EXPECT_FALSE(Exists(path));
   EXPECT_FALSE(Exists(path + ".lck"));
   EXPECT_EQ(ObjectCount(), 0u);
}

TEST_F(ObjDescObjects, AnObjectWhoseDescriptorCannotBeWrittenGoesAgain) {
   /* An id holding a line feed cannot be written into the descriptor. */
   SetIdSuffix("\nobjectID = \"dreen://other\"");
   const std::string path = Path("vm.vswp");
   // The object exists before its descriptor is written, so this failure has to undo a creation
   // that had already succeeded. Had the id been written out, the file would have held a second
   // objectID line.
   EXPECT_EQ(ObjDescLib_Create(path.c_str(), nullptr, OBJLIB_CLASS_SWAP, 0, 4096), 9u);
   EXPECT_EQ(CountLogged("OBJDESC-LIB : ObjDescLibCommitDescriptor: Error creating descriptor : " +
                         path + " (One of the parameters supplied is invalid).\n"),
             1u);
   EXPECT_EQ(ObjectCount(), 0u);
   // The undoing deletes the object in the same way as an ordinary deletion of a swap descriptor:
   // flag 2 and the same directory.
   EXPECT_EQ(Record().unlinkFlags, 2u);
   EXPECT_EQ(Record().unlinkBaseDir, mDir);
   EXPECT_FALSE(Exists(path));
   EXPECT_FALSE(Exists(path + ".lck"));
}

TEST_F(ObjDescObjects, ATakenNameIsLeftAlone) {
   const std::string path = Path("vm.vswp");
   WriteFileText(path, "someone else's");
   // Nobody holds this lock file, so it does not stop the creation by itself. The result is that
   // of the taken name, 0x30002, and not the 0x100004 of a held lock.
   WriteFileText(path + ".lck", "");
   EXPECT_EQ(ObjDescLib_Create(path.c_str(), nullptr, OBJLIB_CLASS_SWAP, 0, 4096),
             (3u << 16) | 2u);
   // A failed creation removes what it made itself and nothing else: the old descriptor and the
   // lock file that was there before both stay.
   EXPECT_EQ(ReadFileText(path), "someone else's");
   EXPECT_TRUE(Exists(path + ".lck"));
   EXPECT_EQ(ObjectCount(), 0u);
   // Counted while there has been one attempt; the second attempt below meets the same taken name.
   EXPECT_EQ(CountLogged("OBJDESC-LIB : ObjDescLibCreateDescriptor: Error creating file '" +
                         path + "': 3 ("),
             1u);

   /* A lock file this creation made goes again with the failure. */
   std::remove((path + ".lck").c_str());
   EXPECT_EQ(ObjDescLib_Create(path.c_str(), nullptr, OBJLIB_CLASS_SWAP, 0, 4096),
             (3u << 16) | 2u);
   EXPECT_FALSE(Exists(path + ".lck"));
}

TEST_F(ObjDescObjects, ALockHeldElsewhereKeepsTheDescriptor) {
   const std::string path = Path("vm.psf");
   const std::string id = Create("vm.psf");
   // The child reports over "ready" that it holds the lock, then blocks on "release" until the
   // parent closes its end. No byte is sent for the release; the end of the file is the signal.
   int ready[2];
   int release[2];
   ASSERT_EQ(pipe(ready), 0);
   ASSERT_EQ(pipe(release), 0);
   const pid_t pid = fork();
   if (pid == 0) {
      close(ready[0]);
      // The child must drop its own copy of the write end, or its read below would never see the
      // end of the file.
      close(release[1]);
      FileIODescriptor lock;
      if (ObjDescLibHoldLockFile((path + ".lck").c_str(), &lock) != 0) {
         // Leaving without the byte closes the pipe, so the parent's read returns 0 and its
         // assertion fails instead of waiting for ever.
         _exit(1);
      }
      (void)!write(ready[1], "r", 1);
      char c;
      (void)!read(release[0], &c, 1);
      // The lock is held until the process ends. _exit skips the exit handlers and the buffered
      // output that the child copied from the test process.
      _exit(0);
   }
   ASSERT_GT(pid, 0);
   // The parent closes its copy of the write end, without which its read could not notice a child
   // that died early.
   close(ready[1]);
   close(release[0]);
   char c;
   ASSERT_EQ(read(ready[0], &c, 1), 1);

   // Forcing does not override a held lock: descriptor and object both stay, although the flag is
   // 1.
   EXPECT_EQ(ObjDescLib_Unlink(path.c_str(), 1, nullptr), 0x100004u);
   EXPECT_TRUE(Exists(path));
   EXPECT_TRUE(HasObject(id));
   /* Nor can a second descriptor of the name take the lock. */
   EXPECT_EQ(ObjDescLib_Create(path.c_str(), nullptr, OBJLIB_CLASS_PSF, 0, 4096), 0x100004u);
   EXPECT_EQ(ReadBack(path).id, id);

   // This lets the child go. Waiting for it before the next deletion makes sure that its lock has
   // ended with the process.
   close(release[1]);
   close(ready[0]);
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   EXPECT_EQ(ObjDescLib_Unlink(path.c_str(), 0, nullptr), 0u);
   EXPECT_FALSE(Exists(path));
   EXPECT_FALSE(Exists(path + ".lck"));
   EXPECT_FALSE(HasObject(id));
   /* Class 9 keeps a lock file but deletes its object without the swap flag. */
   EXPECT_EQ(Record().unlinkFlags, 0u);
}

TEST_F(ObjDescObjects, CloneGetsADescriptorOfItsOwn) {
   const std::string source = Path("disk.tvdk");
   // The target's suffix decides the clone's class: the source is an ordinary ".tvdk", and the
   // copy becomes "memory".
   const std::string target = Path("copy.vmem");
   const std::string id = Create("disk.tvdk", 12345);
   std::vector<uint8_t> args(OBJDESC_CLONE_ARGS_SIZE);
   for (size_t i = 0; i < args.size(); i++) {
      // The pattern runs 1, 8, 15 and so on, and wraps at 256: index 37 gives 260, stored as 4.
      // Neighbouring bytes differ, so a block passed on shifted or cut short would not compare
      // equal.
      args[i] = static_cast<uint8_t>(i * 7 + 1);
   }
   ASSERT_EQ(ObjDescLib_Clone(source.c_str(), target.c_str(), nullptr, 5, args.data()), 0u);
   const ReadDescriptor clone = ReadBack(target);
   EXPECT_EQ(clone.result, 0u);
   // Copying the source's descriptor would give the same id. The clone has to name a new object of
   // the same size.
   EXPECT_NE(clone.id, id);
   EXPECT_EQ(clone.className, "memory");
   EXPECT_EQ(ObjectSize(clone.id), 12345u);
   EXPECT_EQ(Record().cloneFlags, 5u);
   EXPECT_EQ(Record().cloneArgs, args);
   /* The source was opened without I/O, from its own directory, with its own class. */
   EXPECT_EQ(Record().openFlags, OBJ_OPEN_NO_IO);
   EXPECT_EQ(Record().openBaseDir, mDir);
   EXPECT_EQ(Record().openClass, OBJLIB_CLASS_OTHER);
   EXPECT_TRUE(HasObject(id));

   /* A taken target name is not touched; a source whose object is gone leaves no target. */
   EXPECT_EQ(ObjDescLib_Clone(source.c_str(), target.c_str(), nullptr, 0, nullptr),
             (3u << 16) | 2u);
   EXPECT_EQ(ReadBack(target).id, clone.id);
   // Emptying the store leaves the descriptors on disk, so the source can still be read but names
   // an object the back-end no longer has.
   ResetStore();
   EXPECT_EQ(ObjDescLib_Clone(source.c_str(), Path("other.tvdk").c_str(), nullptr, 0, nullptr),
             8u);
   EXPECT_FALSE(Exists(Path("other.tvdk")));
   EXPECT_EQ(CountLogged("OBJDESC-LIB :  ObjDescLib_Clone: Failed to open object '" + id + "'"),
             1u);
}

TEST_F(ObjDescObjects, OpenHandsTheDescriptorsPlaceAndClassOn) {
   const std::string path = Path("mem.vmem");
   Create("mem.vmem");
   uint32_t handle = 0;
   // The flags reach the back-end unchanged, together with the descriptor's directory and class.
   ASSERT_EQ(ObjDescLib_Open(path.c_str(), 0x3, &handle), 0u);
   EXPECT_NE(handle, 0u);
   EXPECT_EQ(Record().openFlags, 0x3u);
   EXPECT_EQ(Record().openBaseDir, mDir);
   EXPECT_EQ(Record().openClass, OBJLIB_CLASS_MEMORY);
   EXPECT_EQ(ObjLib_Close(&handle), 0u);

   EXPECT_EQ(ObjDescLib_Open(Path("none.vmem").c_str(), 0x3, &handle), 0x20004u);
   EXPECT_EQ(CountLogged("OBJDESC-LIB :  Unable to read descriptor '" + Path("none.vmem") +
                         "' : "),
             1u);
   // This descriptor is well formed but its id was never created. Reading it works, and the 8
   // comes from opening the object.
   WriteFileText(Path("gone.vmem"), Composed("dreen://obj-99", OBJLIB_CLASS_MEMORY, {}));
   EXPECT_EQ(ObjDescLib_Open(Path("gone.vmem").c_str(), 0x3, &handle), 8u);
   EXPECT_EQ(CountLogged("OBJDESC-LIB :  Unable to open object 'dreen://obj-99' : Invalid "
                         "object ID.\n"),
             1u);
   EXPECT_EQ(ObjDescLib_CheckObject(Path("gone.vmem").c_str()), 8u);
}

TEST_F(ObjDescObjects, LegacyIdIsUpgradedInPlace) {
   const std::string path = Path("old.tvdk");
   // The old text has neither a version nor a class line.
   WriteFileText(path, "objectID = \"dreen://legacy/abc\"\nk = \"v\"\n");
   const ReadDescriptor read = ReadBack(path);
   EXPECT_EQ(read.result, 0u);
   EXPECT_EQ(read.id, "dreen://obj-upgraded-abc");
   // Reading the file rewrote it: besides the new id it now has the version and class lines of a
   // fresh composition, and its parameter is kept.
   EXPECT_EQ(ReadFileText(path),
             Composed("dreen://obj-upgraded-abc", OBJLIB_CLASS_OTHER, {{"k", "v"}}));
   EXPECT_EQ(CountLogged("OBJDESC-LIB :  Legacy object uri found dreen://legacy/abc.\n"), 1u);
   EXPECT_EQ(CountLogged(
                "OBJDESC-LIB :  Update descriptor with new object uri dreen://obj-upgraded-abc.\n"),
             1u);
}

TEST_F(ObjDescObjects, DeletionWhenTheObjectCannotBeDeleted) {
   struct Case {
      const char *name;
      ObjLibError unlinkAnswer;  /* 0: the object is simply gone */
      uint8_t force;
      ObjLibError result;
      bool descriptorGoes;
   };
   // An object that is gone or has an invalid id does not hold its descriptor back. Another
   // refusal does, unless the deletion is forced.
   const Case cases[] = {
      {"gone, forced", 0, 1, 0, true},
      {"gone", 0, 0, 0, true},
      {"invalid id", 9, 0, 0, true},
      {"refused", 0x50004, 0, 0x50004, false},
      {"refused, forced", 0x50004, 1, 0, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      GzaTest::StartLogRecording();
      ResetStore();
      const std::string path = Path("d.tvdk");
      const std::string id = Create("d.tvdk");
      if (c.unlinkAnswer == 0) {
         // Drops the object just created while its descriptor stays, which makes the case of an
         // object that is gone.
         ResetStore();
      } else {
         FailUnlinks(c.unlinkAnswer);
      }
      EXPECT_EQ(ObjDescLib_Unlink(path.c_str(), c.force, nullptr), c.result);
      EXPECT_EQ(Exists(path), !c.descriptorGoes);
      // Forcing is passed on to the back-end as flag 8, and is not merely a matter of ignoring its
      // answer.
      EXPECT_EQ(Record().unlinkFlags, c.force ? 8u : 0u);
      // The refusal without force is logged under the descriptor's path and not under the object's
      // id. When it is forced, it is the other way round: one line for the object and none for the
      // path.
      const bool logged = c.force || c.unlinkAnswer != 0x50004;
      EXPECT_EQ(CountLogged("OBJDESC-LIB :  Failed to unlink object '" + id + "'"),
                logged ? 1u : 0u);
      EXPECT_EQ(CountLogged("OBJDESC-LIB :  Failed to unlink '" + path + "'"),
                c.result != 0 ? 1u : 0u);
      // The refused case leaves its descriptor behind, and the next round would find the name
      // taken.
      std::remove(path.c_str());
   }
}

TEST_F(ObjDescObjects, MissingDescriptor) {
   const std::string path = Path("none.tvdk");
   // Forcing helps against an object that cannot be deleted, not against a missing descriptor. The
   // second call turns this one error into success but still logs it.
   EXPECT_EQ(ObjDescLib_Unlink(path.c_str(), 1, nullptr), 0x20004u);
   EXPECT_EQ(ObjDescLib_UnlinkIgnoreMissing(path.c_str(), 1, nullptr), 0u);
   /* Logged once by each call. */
   EXPECT_EQ(CountLogged("OBJDESC-LIB :  Failed to unlink '" + path + "'"), 2u);
   EXPECT_EQ(ObjDescLib_CheckObject(path.c_str()), 0x20004u);
}

} // namespace
