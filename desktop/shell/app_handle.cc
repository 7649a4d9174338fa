#include "app_handle.h"

#include <stdexcept>

namespace zelk {
namespace {

template <class T>
T& required(const std::shared_ptr<T>& part) {
  if (!part) throw std::logic_error("no managed state of this type");
  return *part;
}

}  // namespace

updates::UpdaterState& App::updaterState() {
  std::lock_guard<std::mutex> guard(lock_);
  return required(updaterState_);
}

void App::setUpdaterState(std::shared_ptr<updates::UpdaterState> state) {
  std::lock_guard<std::mutex> guard(lock_);
  updaterState_ = std::move(state);
}

chat::Bridge& App::bridge() {
  std::lock_guard<std::mutex> guard(lock_);
  return required(bridge_);
}

void App::setBridge(std::shared_ptr<chat::Bridge> bridge) {
  std::lock_guard<std::mutex> guard(lock_);
  bridge_ = std::move(bridge);
}

files::Files& App::files() {
  std::lock_guard<std::mutex> guard(lock_);
  return required(files_);
}

void App::setFiles(std::shared_ptr<files::Files> files) {
  std::lock_guard<std::mutex> guard(lock_);
  files_ = std::move(files);
}

HostRestart& App::hostRestart() {
  std::lock_guard<std::mutex> guard(lock_);
  return required(hostRestart_);
}

void App::setHostRestart(std::shared_ptr<HostRestart> restart) {
  std::lock_guard<std::mutex> guard(lock_);
  hostRestart_ = std::move(restart);
}

WindowExtras* App::windowExtras() {
  std::lock_guard<std::mutex> guard(lock_);
  return windowExtras_.get();
}

void App::setWindowExtras(std::shared_ptr<WindowExtras> extras) {
  std::lock_guard<std::mutex> guard(lock_);
  windowExtras_ = std::move(extras);
}

Tray* App::tray() {
  std::lock_guard<std::mutex> guard(lock_);
  return tray_.get();
}

void App::setTray(std::shared_ptr<Tray> tray) {
  std::lock_guard<std::mutex> guard(lock_);
  tray_ = std::move(tray);
}

const MenuBarHooks* App::menuBarHooks() {
  std::lock_guard<std::mutex> guard(lock_);
  return menuBarHooks_.get();
}

void App::setMenuBarHooks(std::shared_ptr<const MenuBarHooks> hooks) {
  std::lock_guard<std::mutex> guard(lock_);
  menuBarHooks_ = std::move(hooks);
}

appearance::Items* App::appearanceItems() {
  std::lock_guard<std::mutex> guard(lock_);
  return appearanceItems_.get();
}

void App::setAppearanceItems(std::shared_ptr<appearance::Items> items) {
  std::lock_guard<std::mutex> guard(lock_);
  appearanceItems_ = std::move(items);
}

const updates::UpdaterHooks* App::updaterHooks() {
  std::lock_guard<std::mutex> guard(lock_);
  return updaterHooks_.get();
}

void App::setUpdaterHooks(std::shared_ptr<const updates::UpdaterHooks> hooks) {
  std::lock_guard<std::mutex> guard(lock_);
  updaterHooks_ = std::move(hooks);
}

void App::keepThread(std::shared_ptr<PeriodicThread> thread) {
  std::lock_guard<std::mutex> guard(lock_);
  threads_.push_back(std::move(thread));
}

}  // namespace zelk
