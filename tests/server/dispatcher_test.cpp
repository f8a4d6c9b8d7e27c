// The dispatcher against an in-memory namespace, with requests written the
// way the standard command-line client writes them.
#include "server/dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "compat/win32/text.h"
#include "server/cim_values.h"
#include "tests/server/cim_fixture.h"

namespace zx::cimxml::test {
namespace {

constexpr const char* kNs =
    "<LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"></NAMESPACE><NAMESPACE "
    "NAME=\"QRT\"></NAMESPACE></LOCALNAMESPACEPATH>";

std::string Envelope(const std::string& call) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
         "<MESSAGE ID=\"4711\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ>" +
         call + "</SIMPLEREQ></MESSAGE></CIM>";
}

std::string Intrinsic(const std::string& name, const std::string& params,
                      const std::string& ns = kNs) {
  return Envelope("<IMETHODCALL NAME=\"" + name + "\">" + ns + params + "</IMETHODCALL>");
}

std::string Param(const std::string& name, const std::string& content) {
  return "<IPARAMVALUE NAME=\"" + name + "\">" + content + "</IPARAMVALUE>";
}

std::string Bool(const std::string& name, bool value) {
  return Param(name, value ? "<VALUE>TRUE</VALUE>" : "<VALUE>FALSE</VALUE>");
}

std::string ClassName(const std::string& name) {
  return Param("ClassName", "<CLASSNAME NAME=\"" + name + "\"/>");
}

std::string DemoName(const std::string& id, const std::string& valuetype = "string") {
  return "<INSTANCENAME CLASSNAME=\"ZX_Demo\"><KEYBINDING NAME=\"InstanceID\"><KEYVALUE "
         "VALUETYPE=\"" +
         valuetype + "\">" + id + "</KEYVALUE></KEYBINDING></INSTANCENAME>";
}

class CimDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeServices& s = backend_.services();
    s.AddClass(DemoClass());
    s.AddClass(NumClass());
    s.AddClass(LinkClass());
    auto one = s.Spawn(L"ZX_Demo");
    PutValue(one.Get(), L"InstanceID", com::Variant(L"QRT:1"));
    PutValue(one.Get(), L"Capacity", com::Variant(L"18446744073709551615"));
    PutValue(one.Get(), L"LastSeen", com::Variant(L"20240131123045.123456+060"));
    PutValue(one.Get(), L"Tags", StringArray({L"alpha", L"beta, gamma"}));
    PutValue(one.Get(), L"Codes", ByteArray({}));
    PutValue(one.Get(), L"Enabled", com::Variant(true));
    PutValue(one.Get(), L"Note", com::Variant(L"say \"hi\" & <bye>"));
    PutValue(one.Get(), L"Owner",
             com::Variant(L"\\\\TESTHOST\\root\\QRT:ZX_Demo.InstanceID=\"QRT:2\""));
    s.Store(one);
    auto two = s.Spawn(L"ZX_Demo");
    PutValue(two.Get(), L"InstanceID", com::Variant(L"QRT:2"));
    PutValue(two.Get(), L"Level", com::Variant(3));
    s.Store(two);
    auto num = s.Spawn(L"ZX_Num");
    PutValue(num.Get(), L"Id", com::Variant(12));
    PutValue(num.Get(), L"Flag", com::Variant(true));
    s.Store(num);
  }

  CimResponse Send(const std::string& method, const std::string& body, bool read_only = false) {
    CimRequest request;
    request.body = body;
    request.cim_operation = "MethodCall";
    request.cim_method = method;
    request.cim_protocol_version = "1.0";
    request.host = "127.0.0.1:5988";
    request.read_only = read_only;
    return dispatcher_.Handle(request);
  }

  // The answer parsed; fails the test unless it is a well-formed 200.
  XmlElement Answer(const CimResponse& response) {
    EXPECT_EQ(response.http_status, 200) << response.BodyText();
    XmlElement root;
    const XmlResult r = ParseXml(response.BodyText(), XmlLimits{}, &root);
    EXPECT_TRUE(r.ok()) << r.message << "\n" << response.BodyText();
    return root;
  }

  static const XmlElement* Response(const XmlElement& root) {
    const XmlElement* simple =
        root.Child("MESSAGE") ? root.Child("MESSAGE")->Child("SIMPLERSP") : nullptr;
    return simple == nullptr ? nullptr
                             : simple->FirstChildOf({"IMETHODRESPONSE", "METHODRESPONSE"});
  }

  std::uint32_t ErrorCode(const CimResponse& response) {
    const XmlElement root = Answer(response);
    const XmlElement* r = Response(root);
    const XmlElement* error = r != nullptr ? r->Child("ERROR") : nullptr;
    if (error == nullptr) return 0;
    EXPECT_EQ(response.cim_status, std::stoul(*error->Attribute("CODE")));
    return static_cast<std::uint32_t>(std::stoul(*error->Attribute("CODE")));
  }

  FakeBackend backend_;
  Dispatcher dispatcher_{backend_};
};

TEST_F(CimDispatcherTest, ProtocolFaultsAreHttpErrorsWithTheirCimErrorHeader) {
  const std::string good = Intrinsic("EnumerateInstanceNames", ClassName("ZX_Demo"));
  const struct {
    const char* name;
    std::string operation;
    std::string method;
    std::string version;
    std::string body;
    int status;
    const char* cim_error;
    std::string object = "";
  } cases[] = {
      {"no CIMOperation", "", "EnumerateInstanceNames", "1.0", good, 400, "request-not-valid"},
      {"not a call", "MethodResponse", "EnumerateInstanceNames", "1.0", good, 400,
       "unsupported-operation"},
      {"CIMObject names another namespace", "MethodCall", "EnumerateInstanceNames", "1.0", good,
       400, "header-mismatch", "root%2Fcimv2"},
      {"CIMObject names a namespace below", "MethodCall", "EnumerateInstanceNames", "1.0", good,
       400, "header-mismatch", "root%2FQRT%2FTestEvent"},
      {"CIMMethod differs", "MethodCall", "GetInstance", "1.0", good, 400, "header-mismatch"},
      {"protocol header", "MethodCall", "EnumerateInstanceNames", "2.0", good, 501,
       "unsupported-protocol-version"},
      {"user typed markup", "MethodCall", "GetInstance", "1.0",
       Intrinsic("GetInstance", Param("InstanceName", DemoName("a&b"))), 400,
       "request-not-well-formed"},
      {"not CIM", "MethodCall", "X", "1.0", "<?xml version=\"1.0\"?><FOO/>", 400,
       "request-not-valid"},
      {"CIM version", "MethodCall", "X", "1.0",
       "<CIM CIMVERSION=\"3.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"1\" "
       "PROTOCOLVERSION=\"1.0\"><SIMPLEREQ/></MESSAGE></CIM>",
       501, "unsupported-cim-version"},
      {"message version", "MethodCall", "X", "1.0",
       "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"1\" "
       "PROTOCOLVERSION=\"2.1\"><SIMPLEREQ/></MESSAGE></CIM>",
       501, "unsupported-protocol-version"},
      {"multiple requests", "MethodCall", "X", "1.0",
       "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"1\" "
       "PROTOCOLVERSION=\"1.0\"><MULTIREQ/></MESSAGE></CIM>",
       501, "multiple-requests-unsupported"},
      {"no call", "MethodCall", "X", "1.0", Envelope(""), 400, "request-not-valid"},
  };
  for (const auto& c : cases) {
    CimRequest request;
    request.body = c.body;
    request.cim_operation = c.operation;
    request.cim_method = c.method;
    request.cim_protocol_version = c.version;
    request.cim_object = c.object;
    const CimResponse response = dispatcher_.Handle(request);
    EXPECT_EQ(response.http_status, c.status) << c.name;
    EXPECT_EQ(response.cim_error, c.cim_error) << c.name;
  }
  // The server keeps serving after all of them.
  EXPECT_EQ(Send("EnumerateInstanceNames", good).http_status, 200);
  // CIMObject as clients write it: escaped in part, the other slash, any
  // case, an object path after the namespace with raw key text.
  for (const char* object : {"root%2FQRT", "ROOT/qrt", "root%5cQRT", "/root/QRT/",
                             "root%2FQRT%3AZX_Demo.InstanceID=\"a b/c:d,e%f\""}) {
    CimRequest request;
    request.body = good;
    request.cim_operation = "MethodCall";
    request.cim_method = "EnumerateInstanceNames";
    request.cim_object = object;
    EXPECT_EQ(dispatcher_.Handle(request).http_status, 200) << object;
  }
}

TEST_F(CimDispatcherTest, EnumerateInstancesWritesEveryPropertyInItsXmlForm) {
  const CimResponse response = Send(
      "EnumerateInstances",
      Intrinsic("EnumerateInstances",
                ClassName("zx_demo") + Bool("DeepInheritance", true) + Bool("LocalOnly", false) +
                    Bool("IncludeQualifiers", false) + Bool("IncludeClassOrigin", true)));
  const std::string body = response.BodyText();
  EXPECT_EQ(body.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" ?>", 0), 0u);
  EXPECT_EQ(body.find("/>"), std::string::npos) << "no self-closed element";
  EXPECT_NE(body.find("<MESSAGE ID=\"4711\" PROTOCOLVERSION=\"1.0\">"), std::string::npos);
  EXPECT_NE(body.find("<IMETHODRESPONSE NAME=\"EnumerateInstances\">"), std::string::npos);
  const std::string expected_fragments[] = {
      "<INSTANCENAME CLASSNAME=\"ZX_Demo\"><KEYBINDING NAME=\"InstanceID\"><KEYVALUE "
      "VALUETYPE=\"string\">QRT:1</KEYVALUE></KEYBINDING></INSTANCENAME>",
      "<PROPERTY NAME=\"Level\" TYPE=\"uint16\" CLASSORIGIN=\"ZX_Demo\"></PROPERTY>",
      "<VALUE>18446744073709551615</VALUE>",
      "<VALUE>20240131123045.123456+060</VALUE>",
      "<VALUE.ARRAY><VALUE>alpha</VALUE><VALUE>beta, gamma</VALUE></VALUE.ARRAY>",
      "<PROPERTY.ARRAY NAME=\"Codes\" TYPE=\"uint8\" "
      "CLASSORIGIN=\"ZX_Demo\"><VALUE.ARRAY></VALUE.ARRAY></PROPERTY.ARRAY>",
      "<VALUE>TRUE</VALUE>",
      "<VALUE>say &quot;hi&quot; &amp; &lt;bye&gt;</VALUE>",
      "<PROPERTY.REFERENCE NAME=\"Owner\" REFERENCECLASS=\"ZX_Demo\" "
      "CLASSORIGIN=\"ZX_Demo\"><VALUE.REFERENCE><LOCALINSTANCEPATH>",
      "<VALUE>3</VALUE>",
  };
  for (const std::string& fragment : expected_fragments) {
    EXPECT_NE(body.find(fragment), std::string::npos) << fragment << "\n" << body;
  }
  const XmlElement root = Answer(response);
  const XmlElement* value = Response(root)->Child("IRETURNVALUE");
  ASSERT_NE(value, nullptr);
  const auto named = value->ChildrenNamed("VALUE.NAMEDINSTANCE");
  ASSERT_EQ(named.size(), 2u);
  // Each instance carries every property of the class, NULLs included.
  EXPECT_EQ(named[1]->Child("INSTANCE")->children.size(), DemoClass()->properties().size());
}

TEST_F(CimDispatcherTest, PropertyListAndNamesOnly) {
  const XmlElement root = Answer(Send(
      "EnumerateInstances",
      Intrinsic("EnumerateInstances",
                ClassName("ZX_Demo") +
                    Param("PropertyList",
                          "<VALUE.ARRAY><VALUE>level</VALUE><VALUE>Note</VALUE></VALUE.ARRAY>"))));
  const XmlElement* instance =
      Response(root)->Child("IRETURNVALUE")->Child("VALUE.NAMEDINSTANCE")->Child("INSTANCE");
  ASSERT_EQ(instance->children.size(), 2u);
  EXPECT_EQ(*instance->children[0].Attribute("NAME"), "Level");
  EXPECT_EQ(*instance->children[1].Attribute("NAME"), "Note");

  const XmlElement names = Answer(
      Send("EnumerateInstanceNames", Intrinsic("EnumerateInstanceNames", ClassName("ZX_Num"))));
  const XmlElement* name = Response(names)->Child("IRETURNVALUE")->Child("INSTANCENAME");
  ASSERT_NE(name, nullptr);
  const auto keys = name->ChildrenNamed("KEYBINDING");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(*keys[0]->Child("KEYVALUE")->Attribute("VALUETYPE"), "boolean");
  EXPECT_EQ(keys[0]->Child("KEYVALUE")->text, "TRUE");
  EXPECT_EQ(*keys[1]->Child("KEYVALUE")->Attribute("VALUETYPE"), "numeric");
  EXPECT_EQ(keys[1]->Child("KEYVALUE")->text, "12");
}

TEST_F(CimDispatcherTest, GetInstanceTypesKeysByTheClassAndReportsCimErrors) {
  const auto get = [&](const std::string& name) {
    return Send("GetInstance",
                Intrinsic("GetInstance", Bool("LocalOnly", false) + Param("InstanceName", name)));
  };
  EXPECT_EQ(ErrorCode(get(DemoName("QRT:1"))), 0u);
  const struct {
    const char* name;
    std::string instance;
    std::uint32_t code;
  } cases[] = {
      // A numeric key typed as text, a string key typed as a number: both mean the key's type.
      {"numeric key sent as string",
       "<INSTANCENAME CLASSNAME=\"ZX_Num\"><KEYBINDING NAME=\"ID\"><KEYVALUE "
       "VALUETYPE=\"string\">12</KEYVALUE></KEYBINDING><KEYBINDING NAME=\"flag\"><KEYVALUE "
       "VALUETYPE=\"string\">true</KEYVALUE></KEYBINDING></INSTANCENAME>",
       0},
      {"no such instance", DemoName("QRT:9"), CIM_ERR_NOT_FOUND},
      {"string key typed as a number", DemoName("12", "numeric"), CIM_ERR_NOT_FOUND},
      {"unknown class", "<INSTANCENAME CLASSNAME=\"ZX_Nothing\"></INSTANCENAME>",
       CIM_ERR_INVALID_CLASS},
      {"not a key",
       "<INSTANCENAME CLASSNAME=\"ZX_Demo\"><KEYBINDING NAME=\"Level\"><KEYVALUE>1</KEYVALUE>"
       "</KEYBINDING></INSTANCENAME>",
       CIM_ERR_INVALID_PARAMETER},
      {"key missing", "<INSTANCENAME CLASSNAME=\"ZX_Demo\"></INSTANCENAME>",
       CIM_ERR_INVALID_PARAMETER},
      {"key twice",
       "<INSTANCENAME CLASSNAME=\"ZX_Demo\"><KEYBINDING NAME=\"InstanceID\"><KEYVALUE>a</KEYVALUE>"
       "</KEYBINDING><KEYBINDING NAME=\"instanceid\"><KEYVALUE>b</KEYVALUE></KEYBINDING>"
       "</INSTANCENAME>",
       CIM_ERR_INVALID_PARAMETER},
      {"number out of range",
       "<INSTANCENAME CLASSNAME=\"ZX_Num\"><KEYBINDING NAME=\"Id\"><KEYVALUE>4294967296</KEYVALUE>"
       "</KEYBINDING><KEYBINDING "
       "NAME=\"Flag\"><KEYVALUE>TRUE</KEYVALUE></KEYBINDING></INSTANCENAME>",
       CIM_ERR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorCode(get(c.instance)), c.code) << c.name;

  // Parameters the method does not take, and parameters given twice (in
  // any spelling, whether or not the values agree).
  const struct {
    const char* name;
    std::string method;
    std::string params;
  } bad_params[] = {
      {"unknown", "GetInstance",
       Param("InstanceName", DemoName("QRT:1")) + Bool("Frobnicate", true)},
      {"instance twice", "GetInstance",
       Param("InstanceName", DemoName("QRT:1")) + Param("InstanceName", DemoName("QRT:2"))},
      {"flag twice, other case", "GetInstance",
       Param("InstanceName", DemoName("QRT:1")) + Bool("LocalOnly", false) +
           Bool("localonly", false)},
      {"class twice", "EnumerateInstanceNames", ClassName("ZX_Demo") + ClassName("ZX_Num")},
      {"property list twice", "EnumerateInstances",
       ClassName("ZX_Demo") + Param("PropertyList", "<VALUE.ARRAY></VALUE.ARRAY>") +
           Param("PropertyList", "<VALUE.ARRAY><VALUE>Level</VALUE></VALUE.ARRAY>")},
      // Values in the wrong form, and required parameters absent or NULL.
      {"flag not TRUE or FALSE", "GetInstance",
       Param("InstanceName", DemoName("QRT:1")) + Param("LocalOnly", "<VALUE>maybe</VALUE>")},
      {"flag given as a class name", "GetInstance",
       Param("InstanceName", DemoName("QRT:1")) + Param("LocalOnly", "<CLASSNAME NAME=\"X\"/>")},
      {"class name given as text", "EnumerateInstanceNames",
       Param("ClassName", "<VALUE>ZX_Demo</VALUE>")},
      {"class NULL", "EnumerateInstanceNames", Param("ClassName", "")},
      {"no instance", "GetInstance", Bool("LocalOnly", false)},
      {"no query", "ExecQuery", Param("QueryLanguage", "<VALUE>WQL</VALUE>")},
      {"named instance without its name", "ModifyInstance",
       Param("ModifiedInstance",
             "<VALUE.NAMEDINSTANCE><INSTANCE CLASSNAME=\"ZX_Demo\"></INSTANCE>"
             "</VALUE.NAMEDINSTANCE>")},
  };
  for (const auto& c : bad_params) {
    EXPECT_EQ(ErrorCode(Send(c.method, Intrinsic(c.method, c.params))), CIM_ERR_INVALID_PARAMETER)
        << c.name;
  }
  EXPECT_EQ(
      ErrorCode(Send("EnumerateInstanceNames",
                     Intrinsic("EnumerateInstanceNames", ClassName("ZX_Demo"),
                               "<LOCALNAMESPACEPATH><NAMESPACE "
                               "NAME=\"root\"/><NAMESPACE NAME=\"nope\"/></LOCALNAMESPACEPATH>"))),
      CIM_ERR_INVALID_NAMESPACE);
  EXPECT_EQ(ErrorCode(Send("CreateClass", Intrinsic("CreateClass", ""))), CIM_ERR_NOT_SUPPORTED);
}

TEST_F(CimDispatcherTest, NamespaceTypedWithBackslashesStillWorks) {
  const std::string ns = "<LOCALNAMESPACEPATH><NAMESPACE NAME=\"ROOT\\qrt\"/></LOCALNAMESPACEPATH>";
  const CimResponse response =
      Send("EnumerateInstanceNames", Intrinsic("EnumerateInstanceNames", ClassName("ZX_Demo"), ns));
  EXPECT_EQ(ErrorCode(response), 0u);
}

TEST_F(CimDispatcherTest, GetClassDescribesKeysAndMethodParameters) {
  const XmlElement root = Answer(
      Send("GetClass", Intrinsic("GetClass", ClassName("ZX_Demo") + Bool("LocalOnly", false) +
                                                 Bool("IncludeQualifiers", true) +
                                                 Bool("IncludeClassOrigin", true))));
  const XmlElement* klass = Response(root)->Child("IRETURNVALUE")->Child("CLASS");
  ASSERT_NE(klass, nullptr);
  const XmlElement* key = klass->Child("PROPERTY");
  ASSERT_EQ(*key->Attribute("NAME"), "InstanceID");
  ASSERT_NE(key->Child("QUALIFIER"), nullptr);
  EXPECT_EQ(*key->Child("QUALIFIER")->Attribute("NAME"), "Key");
  const XmlElement* method = klass->Child("METHOD");
  ASSERT_NE(method, nullptr);
  EXPECT_EQ(*method->Attribute("NAME"), "Repair");
  EXPECT_EQ(*method->Attribute("TYPE"), "uint32");
  std::vector<std::string> parameters;
  for (const XmlElement& p : method->children) {
    parameters.push_back(p.name + " " + *p.Attribute("NAME") + " " +
                         (*p.Child("QUALIFIER")->Attribute("NAME")));
  }
  EXPECT_EQ(parameters, (std::vector<std::string>{
                            "PARAMETER Reason In", "PARAMETER Force In", "PARAMETER Attempts In",
                            "PARAMETER.ARRAY Steps In", "PARAMETER Detail Out"}));

  const std::string text =
      Send("GetClass",
           Intrinsic("GetClass", ClassName("ZX_Demo") + Bool("IncludeQualifiers", false)))
          .BodyText();
  EXPECT_EQ(text.find("QUALIFIER"), std::string::npos);
  EXPECT_EQ(ErrorCode(Send("GetClass", Intrinsic("GetClass", ClassName("ZX_None")))),
            CIM_ERR_NOT_FOUND);
}

std::string ModifyBody(const std::string& properties) {
  return Intrinsic("ModifyInstance",
                   Param("ModifiedInstance", "<VALUE.NAMEDINSTANCE>" + DemoName("QRT:2") +
                                                 "<INSTANCE CLASSNAME=\"ZX_Demo\">" + properties +
                                                 "</INSTANCE></VALUE.NAMEDINSTANCE>"));
}

TEST_F(CimDispatcherTest, ModifyInstanceAppliesRealChangesOnly) {
  // The whole instance comes back, unchanged read-only values included.
  const std::string whole =
      "<PROPERTY NAME=\"InstanceID\" TYPE=\"string\"><VALUE>QRT:2</VALUE></PROPERTY>"
      "<PROPERTY NAME=\"Level\" TYPE=\"uint16\"><VALUE>7</VALUE></PROPERTY>"
      "<PROPERTY NAME=\"Capacity\" TYPE=\"uint64\"></PROPERTY>"
      "<PROPERTY.ARRAY NAME=\"Tags\" TYPE=\"string\"></PROPERTY.ARRAY>"
      "<PROPERTY NAME=\"Enabled\" TYPE=\"boolean\"></PROPERTY>";
  EXPECT_EQ(ErrorCode(Send("ModifyInstance", ModifyBody(whole))), 0u);
  ASSERT_EQ(backend_.services().puts(), 1);
  com::Variant level;
  backend_.services().last_put()->Get(L"Level", 0, &level, nullptr, nullptr);
  EXPECT_EQ(level.vt, VT_I4);
  EXPECT_EQ(level.lVal, 7);

  const struct {
    const char* name;
    std::string properties;
    std::uint32_t code;
  } refused[] = {
      {"read-only changed",
       "<PROPERTY NAME=\"Capacity\" TYPE=\"uint64\"><VALUE>5</VALUE></PROPERTY>",
       CIM_ERR_INVALID_PARAMETER},
      {"key changed",
       "<PROPERTY NAME=\"InstanceID\" TYPE=\"string\"><VALUE>QRT:3</VALUE></PROPERTY>",
       CIM_ERR_INVALID_PARAMETER},
      {"not a number", "<PROPERTY NAME=\"Level\" TYPE=\"uint16\"><VALUE>abc</VALUE></PROPERTY>",
       CIM_ERR_TYPE_MISMATCH},
      {"out of range", "<PROPERTY NAME=\"Level\" TYPE=\"uint16\"><VALUE>70000</VALUE></PROPERTY>",
       CIM_ERR_INVALID_PARAMETER},
      {"empty number", "<PROPERTY NAME=\"Level\" TYPE=\"uint16\"><VALUE></VALUE></PROPERTY>",
       CIM_ERR_TYPE_MISMATCH},
      {"unknown property", "<PROPERTY NAME=\"Colour\" TYPE=\"string\"><VALUE>x</VALUE></PROPERTY>",
       CIM_ERR_NO_SUCH_PROPERTY},
      {"wrong type", "<PROPERTY NAME=\"Level\" TYPE=\"string\"><VALUE>7</VALUE></PROPERTY>",
       CIM_ERR_TYPE_MISMATCH},
      {"array as scalar", "<PROPERTY NAME=\"Tags\" TYPE=\"string\"><VALUE>x</VALUE></PROPERTY>",
       CIM_ERR_TYPE_MISMATCH},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(ErrorCode(Send("ModifyInstance", ModifyBody(c.properties))), c.code) << c.name;
  }
  EXPECT_EQ(backend_.services().puts(), 1) << "nothing refused reached the provider";
}

TEST_F(CimDispatcherTest, AnonymousClientsOnlyRead) {
  EXPECT_EQ(ErrorCode(Send("ModifyInstance", ModifyBody(""), true)), CIM_ERR_ACCESS_DENIED);
  EXPECT_EQ(ErrorCode(Send("EnumerateInstanceNames",
                           Intrinsic("EnumerateInstanceNames", ClassName("ZX_Demo")), true)),
            0u);
  EXPECT_EQ(backend_.services().puts(), 0);
}

std::string MethodCall(const std::string& method, const std::string& params) {
  return Envelope("<METHODCALL NAME=\"" + method +
                  "\"><LOCALINSTANCEPATH><LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"/><NAMESPACE "
                  "NAME=\"QRT\"/></LOCALNAMESPACEPATH>" +
                  DemoName("QRT:1") + "</LOCALINSTANCEPATH>" + params + "</METHODCALL>");
}

TEST_F(CimDispatcherTest, MethodCallsTypeParametersByTheMethod) {
  std::wstring seen_path;
  std::wstring seen_reason;
  bool seen_force = false;
  LONG seen_attempts = 0;
  backend_.services().SetMethodHandler([&](const std::wstring& path, const std::wstring& method,
                                           IWbemClassObject* in,
                                           IWbemClassObject** out) -> HRESULT {
    seen_path = path;
    EXPECT_EQ(method, L"Repair");
    com::Variant v;
    in->Get(L"Reason", 0, &v, nullptr, nullptr);
    seen_reason = v.bstrVal;
    in->Get(L"Force", 0, v.ReleaseAndGetAddressOf(), nullptr, nullptr);
    seen_force = v.boolVal != VARIANT_FALSE;
    in->Get(L"Attempts", 0, v.ReleaseAndGetAddressOf(), nullptr, nullptr);
    seen_attempts = v.lVal;
    const auto klass = backend_.services().FindClass(L"ZX_Demo");
    com::ComPtr<IWbemClassObject> signature;
    klass->GetMethod(L"Repair", 0, nullptr, &signature);
    signature->SpawnInstance(0, out);
    PutValue(*out, L"ReturnValue", com::Variant(0));
    PutValue(*out, L"Detail", com::Variant(L"repaired"));
    return S_OK;
  });
  const CimResponse response =
      Send("repair", MethodCall("repair",
                                "<PARAMVALUE NAME=\"reason\"><VALUE>disk full</VALUE></PARAMVALUE>"
                                "<PARAMVALUE NAME=\"Force\"><VALUE>true</VALUE></PARAMVALUE>"
                                "<PARAMVALUE NAME=\"Attempts\"><VALUE>3</VALUE></PARAMVALUE>"
                                "<PARAMVALUE NAME=\"Steps\"><VALUE.ARRAY><VALUE>a</VALUE><VALUE>b"
                                "</VALUE></VALUE.ARRAY></PARAMVALUE>"));
  const std::string body = response.BodyText();
  EXPECT_NE(body.find("<METHODRESPONSE NAME=\"Repair\"><RETURNVALUE "
                      "PARAMTYPE=\"uint32\"><VALUE>0</VALUE></RETURNVALUE><PARAMVALUE "
                      "NAME=\"Detail\" PARAMTYPE=\"string\"><VALUE>repaired</VALUE></PARAMVALUE>"
                      "</METHODRESPONSE>"),
            std::string::npos)
      << body;
  EXPECT_EQ(seen_path, L"ZX_Demo.InstanceID=\"QRT:1\"");
  EXPECT_EQ(seen_reason, L"disk full");
  EXPECT_TRUE(seen_force);
  EXPECT_EQ(seen_attempts, 3);

  EXPECT_EQ(ErrorCode(Send("Explode", MethodCall("Explode", ""))), CIM_ERR_METHOD_NOT_FOUND);
  EXPECT_EQ(ErrorCode(Send("Repair", MethodCall("Repair",
                                                "<PARAMVALUE NAME=\"Colour\"><VALUE>x"
                                                "</VALUE></PARAMVALUE>"))),
            CIM_ERR_INVALID_PARAMETER);
  EXPECT_EQ(ErrorCode(Send("Repair", MethodCall("Repair",
                                                "<PARAMVALUE NAME=\"Attempts\"><VALUE>-1"
                                                "</VALUE></PARAMVALUE>"))),
            CIM_ERR_INVALID_PARAMETER);
  EXPECT_EQ(ErrorCode(Send("Repair", MethodCall("Repair", ""), true)), CIM_ERR_ACCESS_DENIED);
}

TEST_F(CimDispatcherTest, AnEnumerationIsReusedUntilAnInstanceChanges) {
  const std::string body = Intrinsic("EnumerateInstances", ClassName("ZX_Demo"));
  const CimResponse first = Send("EnumerateInstances", body);
  const CimResponse second = Send("EnumerateInstances", body);
  EXPECT_FALSE(first.from_cache);
  EXPECT_TRUE(second.from_cache);
  EXPECT_EQ(first.BodyText(), second.BodyText());
  EXPECT_EQ(dispatcher_.cache_stats().hits, 1u);
  // Another question about the same objects is another answer.
  const CimResponse names =
      Send("EnumerateInstanceNames", Intrinsic("EnumerateInstanceNames", ClassName("ZX_Demo")));
  EXPECT_FALSE(names.from_cache);

  // A put makes a new object for QRT:2: the next answer is built anew and shows it.
  ASSERT_EQ(ErrorCode(Send("ModifyInstance", ModifyBody("<PROPERTY NAME=\"Note\" "
                                                        "TYPE=\"string\"><VALUE>changed</VALUE>"
                                                        "</PROPERTY>"))),
            0u);
  const CimResponse third = Send("EnumerateInstances", body);
  EXPECT_FALSE(third.from_cache);
  EXPECT_NE(third.BodyText().find("<VALUE>changed</VALUE>"), std::string::npos);
  EXPECT_TRUE(Send("EnumerateInstances", body).from_cache);
}

// Texts that repeat from one instance to the next are written once and
// copied; every instance must still come out exactly as it is alone, through
// runs of equal texts, empty ones, texts with markup, a stretch of
// different ones long enough to stop the copying, and NULLs.
TEST_F(CimDispatcherTest, AnEnumerationWritesRepeatedTextsAsEachInstanceHasThem) {
  std::vector<std::wstring> notes = {
      L"same <&> \"text\"", L"same <&> \"text\"", L"same <&> \"text\"", L"", L"", L"same"};
  for (int i = 0; i < 24; ++i) notes.push_back(L"note " + std::to_wstring(i));
  for (int i = 0; i < 5; ++i) notes.push_back(L"same again \u00E9");
  notes.push_back(L"-");  // stands for NULL below
  notes.push_back(L"same again \u00E9");
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    auto instance = backend_.services().Spawn(L"ZX_Demo");
    const std::wstring id = L"QRT:note" + std::to_wstring(i);
    PutValue(instance.Get(), L"InstanceID", com::Variant(std::wstring_view(id)));
    if (notes[i] != L"-")
      PutValue(instance.Get(), L"Note", com::Variant(std::wstring_view(notes[i])));
    PutValue(instance.Get(), L"LastSeen",
             com::Variant(i % 4 < 2 ? L"20240131123045.123456+060" : L"20250101000000.000000+000"));
    backend_.services().Store(instance);
    ids.push_back(text::ToUtf8(id));
  }
  const std::string all =
      Send("EnumerateInstances", Intrinsic("EnumerateInstances", ClassName("ZX_Demo"))).BodyText();
  std::size_t instances = 0;
  for (std::size_t at = all.find("<INSTANCE "); at != std::string::npos;
       at = all.find("<INSTANCE ", at + 1)) {
    ++instances;
  }
  EXPECT_EQ(instances, notes.size() + 2);  // and QRT:1, QRT:2 of the fixture
  for (const std::string& id : ids) {
    const std::string alone =
        Send("GetInstance", Intrinsic("GetInstance", Param("InstanceName", DemoName(id))))
            .BodyText();
    const std::size_t start = alone.find("<INSTANCE ");
    const std::size_t end = alone.find("</INSTANCE>");
    ASSERT_NE(start, std::string::npos) << alone;
    ASSERT_NE(end, std::string::npos) << alone;
    const std::string instance = alone.substr(start, end + 11 - start);
    EXPECT_NE(all.find(instance), std::string::npos) << id << ": " << instance;
  }
}

// An enumeration names each instance as EnumerateInstanceNames does, for
// keys of every kind: strings, numbers and booleans (whose markup is made
// once per answer) and references (written in full).
TEST_F(CimDispatcherTest, AnEnumerationNamesEachInstanceAsItsNameAlone) {
  for (int i = 0; i < 3; ++i) {
    auto num = backend_.services().Spawn(L"ZX_Num");
    PutValue(num.Get(), L"Id", com::Variant(100 + i));
    PutValue(num.Get(), L"Flag", com::Variant(i % 2 == 0));
    backend_.services().Store(num);
  }
  auto link = backend_.services().Spawn(L"ZX_DemoLink");
  PutValue(link.Get(), L"Antecedent", com::Variant(L"ZX_Demo.InstanceID=\"QRT:1\""));
  PutValue(link.Get(), L"Dependent", com::Variant(L"ZX_Demo.InstanceID=\"QRT:2\""));
  backend_.services().Store(link);
  for (const char* class_name : {"ZX_Demo", "ZX_Num", "ZX_DemoLink"}) {
    const std::string all =
        Send("EnumerateInstances", Intrinsic("EnumerateInstances", ClassName(class_name)))
            .BodyText();
    std::string names_in_all;
    for (std::size_t at = all.find("<VALUE.NAMEDINSTANCE>"); at != std::string::npos;
         at = all.find("<VALUE.NAMEDINSTANCE>", at + 1)) {
      const std::size_t start = at + std::string_view("<VALUE.NAMEDINSTANCE>").size();
      names_in_all += all.substr(start, all.find("<INSTANCE ", start) - start);
    }
    const std::string names =
        Send("EnumerateInstanceNames", Intrinsic("EnumerateInstanceNames", ClassName(class_name)))
            .BodyText();
    const std::size_t start =
        names.find("<IRETURNVALUE>") + std::string_view("<IRETURNVALUE>").size();
    EXPECT_FALSE(names_in_all.empty()) << class_name;
    EXPECT_EQ(names_in_all, names.substr(start, names.find("</IRETURNVALUE>") - start))
        << class_name;
  }
}

// Requests that miss the kept answer at the same moment make it once: the
// others wait for that answer and get the very same bytes.
TEST_F(CimDispatcherTest, ConcurrentMissesMakeOneAnswer) {
  // Enough instances that making the answer takes longer than the other
  // requests need to reach the cache.
  for (int i = 0; i < 200; ++i) {
    auto instance = backend_.services().Spawn(L"ZX_Demo");
    const std::wstring id = L"QRT:bulk" + std::to_wstring(i);
    PutValue(instance.Get(), L"InstanceID", com::Variant(std::wstring_view(id)));
    PutValue(instance.Get(), L"Note", com::Variant(L"a note that takes a moment to write"));
    backend_.services().Store(instance);
  }
  constexpr int kRequests = 6;
  // Every request has its instances before any looks for the answer.
  std::mutex mutex;
  std::condition_variable all_there;
  int arrived = 0;
  backend_.services().before_enumeration = [&] {
    std::unique_lock lock(mutex);
    if (++arrived == kRequests) all_there.notify_all();
    all_there.wait(lock, [&] { return arrived >= kRequests; });
  };
  const std::string body = Intrinsic("EnumerateInstances", ClassName("ZX_Demo"));
  std::vector<CimResponse> responses(kRequests);
  std::vector<std::thread> threads;
  for (CimResponse& response : responses) {
    threads.emplace_back([&] { response = Send("EnumerateInstances", body); });
  }
  for (auto& thread : threads) thread.join();
  backend_.services().before_enumeration = nullptr;

  EXPECT_EQ(dispatcher_.cache_stats().misses, 1u);
  EXPECT_EQ(dispatcher_.cache_stats().hits, static_cast<std::uint64_t>(kRequests - 1));
  int made = 0;
  for (const CimResponse& response : responses) {
    EXPECT_EQ(response.http_status, 200);
    EXPECT_EQ(response.BodyText(), responses[0].BodyText());
    if (!response.from_cache) ++made;
  }
  EXPECT_EQ(made, 1);
  EXPECT_NE(responses[0].BodyText().find("QRT:bulk199"), std::string::npos);
}

TEST_F(CimDispatcherTest, AssociatorsTakeATypedObjectAndAnswerWithFullPaths) {
  backend_.associated = backend_.services().Instances();
  backend_.associated.resize(1);
  const std::string object = Param("ObjectName", DemoName("QRT:2"));
  const CimResponse response = Send(
      "Associators",
      Intrinsic("Associators", object + Param("AssocClass", "<CLASSNAME NAME=\"ZX_DemoLink\"/>") +
                                   Param("Role", "<VALUE>Dependent</VALUE>")));
  EXPECT_EQ(backend_.last_query.assoc_class, L"ZX_DemoLink");
  EXPECT_EQ(backend_.last_query.role, L"Dependent");
  EXPECT_FALSE(backend_.last_query.references);
  EXPECT_EQ(wmi::FormatObjectPath(backend_.last_object),
            L"\\\\TESTHOST\\root\\QRT:ZX_Demo.InstanceID=\"QRT:2\"");
  const std::string body = response.BodyText();
  EXPECT_NE(body.find("<VALUE.OBJECTWITHPATH><INSTANCEPATH><NAMESPACEPATH><HOST>127.0.0.1:5988"
                      "</HOST><LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"></NAMESPACE><NAMESPACE "
                      "NAME=\"QRT\"></NAMESPACE></LOCALNAMESPACEPATH></NAMESPACEPATH>"),
            std::string::npos)
      << body;

  const CimResponse names = Send("ReferenceNames", Intrinsic("ReferenceNames", object));
  EXPECT_TRUE(backend_.last_query.references);
  EXPECT_NE(names.BodyText().find("<OBJECTPATH><INSTANCEPATH>"), std::string::npos);

  // A class path (what the client sends for a path without keys) is refused.
  EXPECT_EQ(ErrorCode(Send("AssociatorNames",
                           Intrinsic("AssociatorNames", Param("ObjectName",
                                                              "<INSTANCENAME CLASSNAME=\"ZX_Demo\">"
                                                              "</INSTANCENAME>")))),
            CIM_ERR_INVALID_PARAMETER);
  backend_.association_result = WBEM_E_ACCESS_DENIED;
  EXPECT_EQ(ErrorCode(Send("AssociatorNames", Intrinsic("AssociatorNames", object))),
            CIM_ERR_ACCESS_DENIED);
}

TEST_F(CimDispatcherTest, QueriesAreWqlOnly) {
  const auto query = [&](const std::string& language, const std::string& text) {
    return Send("ExecQuery",
                Intrinsic("ExecQuery", Param("QueryLanguage", "<VALUE>" + language + "</VALUE>") +
                                           Param("Query", "<VALUE>" + text + "</VALUE>")));
  };
  const CimResponse ok = query("wql", "SELECT * FROM ZX_Num");
  EXPECT_EQ(ErrorCode(ok), 0u);
  EXPECT_NE(ok.BodyText().find("<VALUE.OBJECTWITHPATH><INSTANCEPATH>"), std::string::npos);
  EXPECT_EQ(ErrorCode(query("DMTF:CQL", "SELECT * FROM ZX_Num")),
            CIM_ERR_QUERY_LANGUAGE_NOT_SUPPORTED);
  EXPECT_EQ(ErrorCode(query("WQL", "DROP ZX_Num")), CIM_ERR_INVALID_QUERY);
}

TEST_F(CimDispatcherTest, CreateSetAndDeleteInstances) {
  const std::string create = Intrinsic(
      "CreateInstance",
      Param("NewInstance",
            "<INSTANCE CLASSNAME=\"ZX_Demo\"><QUALIFIER NAME=\"Description\" "
            "TYPE=\"string\"><VALUE>copied from the class</VALUE></QUALIFIER><PROPERTY "
            "NAME=\"InstanceID\" TYPE=\"string\"><VALUE>QRT:7</VALUE></PROPERTY></INSTANCE>"));
  const CimResponse created = Send("CreateInstance", create);
  EXPECT_NE(created.BodyText().find("<IRETURNVALUE><INSTANCENAME CLASSNAME=\"ZX_Demo\"><KEYBINDING "
                                    "NAME=\"InstanceID\"><KEYVALUE VALUETYPE=\"string\">QRT:7"),
            std::string::npos)
      << created.BodyText();
  EXPECT_EQ(ErrorCode(Send("CreateInstance", create)), CIM_ERR_ALREADY_EXISTS);

  const std::string set =
      Intrinsic("SetProperty", Param("InstanceName", DemoName("QRT:7")) +
                                   Param("PropertyName", "<VALUE>Level</VALUE>") +
                                   Param("NewValue", "<VALUE>8</VALUE>"));
  EXPECT_EQ(ErrorCode(Send("SetProperty", set)), 0u);
  const CimResponse got = Send(
      "GetProperty", Intrinsic("GetProperty", Param("InstanceName", DemoName("QRT:7")) +
                                                  Param("PropertyName", "<VALUE>level</VALUE>")));
  EXPECT_NE(got.BodyText().find("<IRETURNVALUE><VALUE>8</VALUE></IRETURNVALUE>"), std::string::npos)
      << got.BodyText();

  const std::string del = Intrinsic("DeleteInstance", Param("InstanceName", DemoName("QRT:7")));
  const CimResponse deleted = Send("DeleteInstance", del);
  EXPECT_NE(deleted.BodyText().find("<IMETHODRESPONSE NAME=\"DeleteInstance\"></IMETHODRESPONSE>"),
            std::string::npos);
  EXPECT_EQ(ErrorCode(Send("DeleteInstance", del)), CIM_ERR_NOT_FOUND);
}

}  // namespace
}  // namespace zx::cimxml::test
