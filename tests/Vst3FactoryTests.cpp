// Reads the built module's factory through the raw VST3 interfaces, as a host
// does before it creates anything: entry points, factory info, class records,
// class IDs and the factory's reference counting.

#include <dlfcn.h>

#include <cstring>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include "fixtures/BundleTestMain.h"

using namespace Steinberg;

namespace
{
std::string modulePath;
void* moduleHandle = nullptr;

using GetFactoryProc = IPluginFactory*(PLUGIN_API*) ();
GetFactoryProc getPluginFactory = nullptr;

// The four words of a class ID: the framework's two fixed words, then the
// manufacturer code "FRIX" and the plug-in code "Halv".
struct ClassWords
{
    uint32 w1, w2, w3, w4;
};
constexpr ClassWords componentWords { 0xABCDEF01, 0x9182FAEB, 0x46524958, 0x48616C76 };
constexpr ClassWords controllerWords { 0xABCDEF01, 0x1234ABCD, 0x46524958, 0x48616C76 };

// On Linux the 16 bytes hold each word most significant byte first.
uint32 wordAt (const TUID id, int index)
{
    uint32 w = 0;
    for (int i = 0; i < 4; ++i)
        w = (w << 8) | (uint8) id[index * 4 + i];
    return w;
}

struct ExpectedClass
{
    ClassWords words;
    const char* category;
};
const ExpectedClass expectedClasses[] = {
    { componentWords, "Audio Module Class" },
    { controllerWords, "Component Controller Class" },
};

void expectClassRecords (IPluginFactory* factory)
{
    ASSERT_EQ (factory->countClasses(), 2);

    IPluginFactory2* factory2 = nullptr;
    ASSERT_EQ (factory->queryInterface (IPluginFactory2::iid, (void**) &factory2), kResultOk);
    ASSERT_NE (factory2, nullptr);

    for (int32 i = 0; i < 2; ++i)
    {
        SCOPED_TRACE (i);
        const auto& want = expectedClasses[i];
        PClassInfo2 info {};
        ASSERT_EQ (factory2->getClassInfo2 (i, &info), kResultOk);

        EXPECT_EQ (wordAt (info.cid, 0), want.words.w1);
        EXPECT_EQ (wordAt (info.cid, 1), want.words.w2);
        EXPECT_EQ (wordAt (info.cid, 2), want.words.w3);
        EXPECT_EQ (wordAt (info.cid, 3), want.words.w4);
        const TUID inlineUid = INLINE_UID (want.words.w1, want.words.w2, want.words.w3, want.words.w4);
        EXPECT_EQ (std::memcmp (info.cid, inlineUid, sizeof (TUID)), 0);

        EXPECT_EQ (info.cardinality, PClassInfo::kManyInstances);
        EXPECT_EQ (info.cardinality, 2147483647);
        EXPECT_STREQ (info.category, want.category);
        EXPECT_STREQ (info.name, "halvora");
        EXPECT_EQ (info.classFlags, 0u);
        EXPECT_STREQ (info.subCategories, "Fx");
        EXPECT_STREQ (info.vendor, "Ferix");
        EXPECT_STREQ (info.version, "1.2.1");
        EXPECT_STREQ (info.sdkVersion, "VST 3.7.2");

        // The plain record agrees with the extended one.
        PClassInfo plain {};
        ASSERT_EQ (factory->getClassInfo (i, &plain), kResultOk);
        EXPECT_EQ (std::memcmp (plain.cid, info.cid, sizeof (TUID)), 0);
        EXPECT_STREQ (plain.category, want.category);
        EXPECT_STREQ (plain.name, "halvora");
    }

    factory2->release();
}
} // namespace

TEST (Vst3Factory, FactoryInfo)
{
    auto* factory = getPluginFactory();
    ASSERT_NE (factory, nullptr);

    PFactoryInfo info {};
    ASSERT_EQ (factory->getFactoryInfo (&info), kResultOk);
    EXPECT_STREQ (info.vendor, "Ferix");
    EXPECT_STREQ (info.url, "");
    EXPECT_STREQ (info.email, "");
    EXPECT_EQ (info.flags, PFactoryInfo::kUnicode);
    EXPECT_EQ (info.flags, 16);

    expectClassRecords (factory);
    EXPECT_EQ (factory->release(), 0u);
}

TEST (Vst3Factory, ClassIdsDifferOnlyInTheirFirstTwoWords)
{
    auto* factory = getPluginFactory();
    ASSERT_NE (factory, nullptr);

    // The two class IDs as the module reports them.
    PClassInfo component {}, controller {};
    ASSERT_EQ (factory->getClassInfo (0, &component), kResultOk);
    ASSERT_EQ (factory->getClassInfo (1, &controller), kResultOk);
    EXPECT_EQ (wordAt (component.cid, 0), wordAt (controller.cid, 0));
    EXPECT_NE (wordAt (component.cid, 1), wordAt (controller.cid, 1));

    // Both end in "FRIX" and "Halv", first character in the most significant byte.
    const uint32 frix = ((uint32) 'F' << 24) | ((uint32) 'R' << 16) | ((uint32) 'I' << 8) | (uint32) 'X';
    const uint32 halv = ((uint32) 'H' << 24) | ((uint32) 'a' << 16) | ((uint32) 'l' << 8) | (uint32) 'v';
    for (const auto* cid : { &component.cid, &controller.cid })
    {
        EXPECT_EQ (wordAt (*cid, 2), frix);
        EXPECT_EQ (wordAt (*cid, 3), halv);
    }

    // The processor interface ID is no class; the component answers to it, and to
    // no ID that differs from it in the last two words.
    Vst::IComponent* instance = nullptr;
    ASSERT_EQ (factory->createInstance (component.cid, Vst::IComponent_iid, (void**) &instance), kResultOk);
    ASSERT_NE (instance, nullptr);

    struct Probe
    {
        uint32 w3, w4;
        bool answered;
    };
    const Probe probes[] { { frix, halv, true }, { frix, halv ^ 1u, false }, { frix ^ 1u, halv, false } };
    for (const auto& probe : probes)
    {
        SCOPED_TRACE (std::to_string (probe.w3) + " " + std::to_string (probe.w4));
        const TUID iid = INLINE_UID (0x0101ABAB, 0xABCDEF01, probe.w3, probe.w4);
        FUnknown* shared = nullptr;
        const auto result = instance->queryInterface (iid, (void**) &shared);
        EXPECT_EQ (result == kResultOk, probe.answered);
        if (shared != nullptr)
            shared->release();
    }

    instance->release();
    EXPECT_EQ (factory->release(), 0u);
}

TEST (Vst3Factory, RepeatedAndReleasedFactories)
{
    auto* first = getPluginFactory();
    ASSERT_NE (first, nullptr);
    // A fresh factory holds one reference: addRef gives 2, release back to 1.
    EXPECT_EQ (first->addRef(), 2u);
    EXPECT_EQ (first->release(), 1u);

    // A second call hands out the same factory with one more reference.
    auto* second = getPluginFactory();
    EXPECT_EQ (second, first);
    EXPECT_EQ (second->addRef(), 3u);
    EXPECT_EQ (second->release(), 2u);
    expectClassRecords (second);

    EXPECT_EQ (second->release(), 1u);
    EXPECT_EQ (first->release(), 0u); // deleted and forgotten

    // After the last release a new factory starts at one reference, same classes.
    auto* fresh = getPluginFactory();
    ASSERT_NE (fresh, nullptr);
    EXPECT_EQ (fresh->addRef(), 2u);
    EXPECT_EQ (fresh->release(), 1u);
    expectClassRecords (fresh);
    EXPECT_EQ (fresh->release(), 0u);
}

namespace
{
using EntryProc = bool (*) (void*);
using ExitProc = bool (*)();
ExitProc moduleExit = nullptr;

// The module is loaded and entered once, as a host does, before any test.
bool enterModule()
{
    modulePath = halvora::test::bundleArgument() + "/Contents/x86_64-linux/halvora.so";

    moduleHandle = dlopen (modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (moduleHandle == nullptr)
    {
        std::cerr << "cannot load " << modulePath << ": " << dlerror() << "\n";
        return false;
    }

    auto moduleEntry = (EntryProc) dlsym (moduleHandle, "ModuleEntry");
    moduleExit = (ExitProc) dlsym (moduleHandle, "ModuleExit");
    getPluginFactory = (GetFactoryProc) dlsym (moduleHandle, "GetPluginFactory");
    if (moduleEntry == nullptr || moduleExit == nullptr || getPluginFactory == nullptr)
    {
        std::cerr << "missing entry point in " << modulePath << "\n";
        return false;
    }
    if (! moduleEntry (moduleHandle))
    {
        std::cerr << "ModuleEntry failed\n";
        return false;
    }
    return true;
}

int exitModule (int result)
{
    if (! moduleExit())
    {
        std::cerr << "ModuleExit failed\n";
        return 1;
    }
    return result;
}

const halvora::test::BundleProgramHooks hooks ({ enterModule, exitModule });
} // namespace
