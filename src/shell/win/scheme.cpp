// The application scheme: velmora://app is registered with the environment as a secure
// scheme of its own origin, and its requests are answered by the host from the embedded
// assets, with their headers.
#include <shlwapi.h>

#include <atomic>
#include <string>
#include <vector>

#include "shell/win/backend_win.hpp"
#include "shell/win/scheme_response.hpp"

namespace velmora::shell::win {
namespace {

// The oldest runtime that reads the custom scheme registrations from the options
// (ICoreWebView2EnvironmentOptions4, SDK 1.0.1587.40): an older one would start and never
// serve the app scheme.
constexpr wchar_t oldest_runtime[] = L"110.0.1587.40";

// A copy the caller frees with CoTaskMemFree, as WebView2's getters hand out strings.
HRESULT hand_out(const std::wstring& text, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*out == nullptr) return E_OUTOFMEMORY;
    std::copy(text.c_str(), text.c_str() + text.size() + 1, *out);
    return S_OK;
}

// Reference counting shared by the two small COM objects below.
template <class Self>
class Counted {
public:
    ULONG add_reference() { return ++references_; }
    ULONG release_reference(Self* self) {
        const ULONG left = --references_;
        if (left == 0) delete self;
        return left;
    }

private:
    std::atomic<ULONG> references_{1};
};

class SchemeRegistration final : public ICoreWebView2CustomSchemeRegistration, private Counted<SchemeRegistration> {
public:
    SchemeRegistration(std::wstring name, std::wstring origin) : name_(std::move(name)), origin_(std::move(origin)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2CustomSchemeRegistration)) {
            *object = static_cast<ICoreWebView2CustomSchemeRegistration*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_reference(); }
    ULONG STDMETHODCALLTYPE Release() override { return release_reference(this); }

    HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override { return hand_out(name_, name); }
    HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* secure) override {
        if (secure == nullptr) return E_POINTER;
        *secure = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
        if (count == nullptr || origins == nullptr) return E_POINTER;
        *origins = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR)));
        if (*origins == nullptr) return E_OUTOFMEMORY;
        if (const HRESULT hr = hand_out(origin_, *origins); FAILED(hr)) {
            CoTaskMemFree(*origins);
            *origins = nullptr;
            return hr;
        }
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* authority) override {
        if (authority == nullptr) return E_POINTER;
        *authority = TRUE;  // velmora://app/...: "app" is the host
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }

private:
    friend class Counted<SchemeRegistration>;
    ~SchemeRegistration() = default;
    std::wstring name_;
    std::wstring origin_;
};

// The environment's options: only the scheme registration and the oldest runtime it needs;
// everything else keeps the runtime's default.
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions,
                                 public ICoreWebView2EnvironmentOptions4,
                                 private Counted<EnvironmentOptions> {
public:
    EnvironmentOptions()
        : scheme_(adopt<ICoreWebView2CustomSchemeRegistration>(
              new SchemeRegistration(wide(app_scheme), wide(app_origin)))) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions)) {
            *object = static_cast<ICoreWebView2EnvironmentOptions*>(this);
        } else if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions4)) {
            *object = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        add_reference();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_reference(); }
    ULONG STDMETHODCALLTYPE Release() override { return release_reference(this); }

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return hand_out(L"", value); }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return hand_out(L"", value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return hand_out(oldest_runtime, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (allow == nullptr) return E_POINTER;
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE
    GetCustomSchemeRegistrations(UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
        if (count == nullptr || registrations == nullptr) return E_POINTER;
        *registrations = static_cast<ICoreWebView2CustomSchemeRegistration**>(
            CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*)));
        if (*registrations == nullptr) return E_OUTOFMEMORY;
        scheme_->AddRef();
        (*registrations)[0] = scheme_.Get();
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
        return E_NOTIMPL;
    }

private:
    friend class Counted<EnvironmentOptions>;
    ~EnvironmentOptions() = default;
    ComPtr<ICoreWebView2CustomSchemeRegistration> scheme_;
};

HRESULT answer(Window& window, ICoreWebView2WebResourceRequestedEventArgs* args) {
    Host* host = window.backend->host();
    if (host == nullptr) return S_OK;
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (const HRESULT hr = args->get_Request(request.GetAddressOf()); FAILED(hr)) return hr;
    LPWSTR raw = nullptr;
    if (const HRESULT hr = request->get_Uri(&raw); FAILED(hr)) return hr;
    const std::string url = take_string(raw);

    auto found = host->app_request(url, request_path(url));
    Response response;
    if (found) {
        response = std::move(*found);
    } else {
        response.status = is_app_url(url) ? 500 : 404;
        response.content_type = "text/plain; charset=utf-8";
        response.body = found.error().text;
    }
    const ComPtr<IStream> body = adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>(response.body.data()),
                                                         static_cast<UINT>(response.body.size())));
    if (!body) return E_OUTOFMEMORY;
    const std::wstring reason = wide(reason_phrase(response.status));
    const std::wstring headers = wide(response_headers(response));
    ComPtr<ICoreWebView2WebResourceResponse> made;
    if (const HRESULT hr = window.backend->environment()->CreateWebResourceResponse(
            body.Get(), response.status, reason.c_str(), headers.c_str(), made.GetAddressOf());
        FAILED(hr))
        return hr;
    return args->put_Response(made.Get());
}

}  // namespace

ComPtr<ICoreWebView2EnvironmentOptions> environment_options() {
    return adopt<ICoreWebView2EnvironmentOptions>(new EnvironmentOptions());
}

Result<void> serve_app_scheme(Window& window) {
    const std::wstring filter = wide(std::string(app_origin) + "/*");
    const std::string what = "cannot serve the pages of window `" + window.setup.label + "`";
    if (const HRESULT hr =
            window.view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        FAILED(hr))
        return hresult_error(what, hr);
    Window* held = &window;
    EventRegistrationToken token{};
    const HRESULT hr = window.view->add_WebResourceRequested(
        handler<ICoreWebView2WebResourceRequestedEventHandler>(
            IID_ICoreWebView2WebResourceRequestedEventHandler,
            [held](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return answer(*held, args); })
            .Get(),
        &token);
    if (FAILED(hr)) return hresult_error(what, hr);
    return {};
}

}  // namespace velmora::shell::win
