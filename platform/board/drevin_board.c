// SPDX-License-Identifier: GPL-2.0
/*
 * drevin board stand-in: the handset's LED class devices and its battery, so
 * that the lights module can be tested against a real kernel's LED and
 * power-supply classes. For test machines only; never shipped.
 *
 * - LED class devices "amber", "green" (each with a "blink" attribute of its
 *   own, taking 0 to 3), "lcd-backlight" and "button-backlight", all with
 *   brightness 0 to 255, under /sys/devices/platform/drevin-leds.
 * - A power supply "battery" under /sys/devices/platform/drevin-charger
 *   with a status only.
 * - debugfs drevin-board/session: each open is a session of the opening
 *   process. Every store and show made by that process, or by a process
 *   started under it, is recorded in the session (struct
 *   drevin_board_record, read back from the open file at offset
 *   index * record size). Text written to the file sets the session's
 *   battery status, time stamp and faults:
 *     status Charging|Discharging|Full|Not charging|Unknown
 *     stamp NS             (records carry NS as stamp_ns; -1: none)
 *     fault ATTR store|show ERRNO   (the call fails with -ERRNO; 0: it does not)
 *     short ATTR BYTES     (a store takes at most BYTES bytes; -1: all)
 *     clear                (no faults)
 *   ATTR is an index of enum drevin_board_attr. The session ends with the
 *   file's last close. Sessions let several test processes share the nodes.
 * - debugfs drevin-board/status: the battery status shown to a process
 *   without a session (text, read and written).
 *
 * The brightness and status files are the classes' own, wrapped: each store
 * or show is recorded, and goes to the class's own handler unless a fault
 * says otherwise, so parsing, the clamp to max_brightness and what a store
 * returns stay the kernel's.
 */
#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/kernfs.h>
#include <linux/leds.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/power_supply.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/timekeeping.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>

#include "drevin_board_record.h"

#define SESSION_RECORDS 65536

struct board_fault {
	int store_err;		/* 0, or the errno a store fails with */
	int show_err;		/* 0, or the errno a show fails with */
	int short_store;	/* 0, or 1 + the bytes a store takes */
};

struct board_session {
	struct list_head node;
	pid_t tgid;		/* the process that opened it */
	s64 stamp_ns;
	int status;		/* POWER_SUPPLY_STATUS_* */
	struct board_fault faults[DREVIN_ATTR_COUNT];
	struct drevin_board_record *records;
	u32 count;
};

struct board_led {
	struct led_classdev cdev;
	int brightness_attr;	/* enum drevin_board_attr */
	int blink_attr;
	unsigned int blink;
	struct device_attribute *class_brightness;
	struct device_attribute brightness;
};

static DEFINE_MUTEX(board_lock);	/* sessions and board_status */
static LIST_HEAD(sessions);
static int board_status = POWER_SUPPLY_STATUS_DISCHARGING;

static struct platform_device *leds_pdev;
static struct platform_device *charger_pdev;
static struct power_supply *battery;
static struct device_attribute *class_status;
static struct device_attribute status_attr;
static struct dentry *debug_dir;

static const char * const status_names[] = {
	[POWER_SUPPLY_STATUS_UNKNOWN] = "Unknown",
	[POWER_SUPPLY_STATUS_CHARGING] = "Charging",
	[POWER_SUPPLY_STATUS_DISCHARGING] = "Discharging",
	[POWER_SUPPLY_STATUS_NOT_CHARGING] = "Not charging",
	[POWER_SUPPLY_STATUS_FULL] = "Full",
};

/*
 * The session of the calling process, or of the nearest process above it
 * that has one; NULL if none. Caller holds board_lock.
 */
static struct board_session *session_of_current(void)
{
	struct board_session *s, *found = NULL;
	struct task_struct *t;

	if (list_empty(&sessions))
		return NULL;
	rcu_read_lock();
	for (t = current; !found; t = rcu_dereference(t->real_parent)) {
		pid_t tgid = task_tgid_nr(t);

		list_for_each_entry(s, &sessions, node) {
			if (s->tgid == tgid) {
				found = s;
				break;
			}
		}
		if (tgid <= 1 || t == rcu_dereference(t->real_parent))
			break;
	}
	rcu_read_unlock();
	return found;
}

static struct board_fault fault_for(int attr)
{
	struct board_fault none = {};
	struct board_session *s;

	mutex_lock(&board_lock);
	s = session_of_current();
	if (s)
		none = s->faults[attr];
	mutex_unlock(&board_lock);
	return none;
}

static void record(int attr, int op, s64 mono_ns, const char *bytes, size_t len, ssize_t result)
{
	struct drevin_board_record *r;
	struct board_session *s;

	mutex_lock(&board_lock);
	s = session_of_current();
	if (s && s->count < SESSION_RECORDS) {
		r = &s->records[s->count];
		memset(r, 0, sizeof(*r));
		r->mono_ns = mono_ns;
		r->stamp_ns = s->stamp_ns;
		r->tid = task_pid_nr(current);
		r->attr = attr;
		r->op = op;
		r->result = result;
		r->len = len;
		memcpy(r->bytes, bytes, min_t(size_t, len, DREVIN_RECORD_BYTES));
		s->count++;	/* under the lock: readers copy whole records */
	}
	mutex_unlock(&board_lock);
}

/*
 * A store through a faulty attribute: fails, or hands on the first bytes
 * only (as a NUL-terminated text, which the class's handlers expect).
 */
static ssize_t faulty_store(const struct board_fault *f, const char *buf, size_t count,
			    ssize_t (*store)(void *ctx, const char *buf, size_t count),
			    void *ctx)
{
	char prefix[DREVIN_RECORD_BYTES + 1];
	size_t take;
	ssize_t ret;

	if (f->store_err)
		return -f->store_err;
	if (!f->short_store || f->short_store - 1 >= count)
		return store(ctx, buf, count);
	take = min_t(size_t, f->short_store - 1, DREVIN_RECORD_BYTES);
	if (take == 0)
		return 0;
	memcpy(prefix, buf, take);
	prefix[take] = '\0';
	ret = store(ctx, prefix, take);
	return ret < 0 ? ret : (ssize_t)take;
}

/* LEDs. */

static struct board_led leds[] = {
	{ .cdev = { .name = "amber" },
	  .brightness_attr = DREVIN_AMBER_BRIGHTNESS, .blink_attr = DREVIN_AMBER_BLINK },
	{ .cdev = { .name = "green" },
	  .brightness_attr = DREVIN_GREEN_BRIGHTNESS, .blink_attr = DREVIN_GREEN_BLINK },
	{ .cdev = { .name = "lcd-backlight" },
	  .brightness_attr = DREVIN_LCD_BRIGHTNESS, .blink_attr = -1 },
	{ .cdev = { .name = "button-backlight" },
	  .brightness_attr = DREVIN_BUTTON_BRIGHTNESS, .blink_attr = -1 },
};

static void led_set(struct led_classdev *cdev, enum led_brightness value)
{
	/* No hardware: the class keeps the value for its show. */
}

static struct board_led *led_of(struct device *dev)
{
	return container_of(dev_get_drvdata(dev), struct board_led, cdev);
}

struct class_store_ctx {
	struct device *dev;
	struct device_attribute *attr;
};

static ssize_t class_store(void *ctx, const char *buf, size_t count)
{
	struct class_store_ctx *c = ctx;

	return c->attr->store(c->dev, c->attr, buf, count);
}

static ssize_t brightness_store(struct device *dev, struct device_attribute *attr,
				const char *buf, size_t count)
{
	struct board_led *led = led_of(dev);
	struct class_store_ctx ctx = { dev, led->class_brightness };
	s64 at = ktime_get_ns();
	struct board_fault f = fault_for(led->brightness_attr);
	ssize_t ret = faulty_store(&f, buf, count, class_store, &ctx);

	record(led->brightness_attr, DREVIN_OP_STORE, at, buf, count, ret);
	return ret;
}

static ssize_t brightness_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct board_led *led = led_of(dev);
	s64 at = ktime_get_ns();
	struct board_fault f = fault_for(led->brightness_attr);
	ssize_t ret = f.show_err ? -f.show_err : led->class_brightness->show(dev, led->class_brightness, buf);

	record(led->brightness_attr, DREVIN_OP_SHOW, at, buf, ret > 0 ? ret : 0, ret);
	return ret;
}

static ssize_t blink_set(void *ctx, const char *buf, size_t count)
{
	struct board_led *led = ctx;
	unsigned int value;
	int err = kstrtouint(buf, 10, &value);

	if (err)
		return err;
	/* 0 steady, 1 to 3 a rhythm of the board's own. */
	if (value > 3)
		return -EINVAL;
	WRITE_ONCE(led->blink, value);
	return count;
}

static ssize_t blink_store(struct device *dev, struct device_attribute *attr,
			   const char *buf, size_t count)
{
	struct board_led *led = led_of(dev);
	s64 at = ktime_get_ns();
	struct board_fault f = fault_for(led->blink_attr);
	ssize_t ret = faulty_store(&f, buf, count, blink_set, led);

	record(led->blink_attr, DREVIN_OP_STORE, at, buf, count, ret);
	return ret;
}

static ssize_t blink_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct board_led *led = led_of(dev);
	s64 at = ktime_get_ns();
	struct board_fault f = fault_for(led->blink_attr);
	ssize_t ret = f.show_err ? -f.show_err : sysfs_emit(buf, "%u\n", READ_ONCE(led->blink));

	record(led->blink_attr, DREVIN_OP_SHOW, at, buf, ret > 0 ? ret : 0, ret);
	return ret;
}

static DEVICE_ATTR_RW(blink);

static struct attribute *blink_attrs[] = {
	&dev_attr_blink.attr,
	NULL,
};
ATTRIBUTE_GROUPS(blink);

/* The class attribute `name` of `dev`, from the groups its class or type gives it. */
static struct device_attribute *class_attribute(struct device *dev, const char *name)
{
	const struct attribute_group *const *groups[] = {
		dev->class ? dev->class->dev_groups : NULL,
		dev->type ? dev->type->groups : NULL,
	};
	int g, i, j;

	for (g = 0; g < ARRAY_SIZE(groups); g++) {
		for (i = 0; groups[g] && groups[g][i]; i++) {
			struct attribute **attrs = groups[g][i]->attrs;

			for (j = 0; attrs && attrs[j]; j++) {
				if (!strcmp(attrs[j]->name, name))
					return container_of(attrs[j], struct device_attribute, attr);
			}
		}
	}
	return NULL;
}

/* Puts `wrapper` in the place of the class's own attribute of the same name. */
static int wrap_class_attribute(struct device *dev, struct device_attribute *class_attr,
				struct device_attribute *wrapper)
{
	/* The file's mode is what the class made it (its group may decide it). */
	struct kernfs_node *kn = kernfs_find_and_get(dev->kobj.sd, class_attr->attr.name);

	if (!kn)
		return -ENOENT;
	wrapper->attr.name = class_attr->attr.name;
	wrapper->attr.mode = kn->mode & 0777;
	kernfs_put(kn);
	sysfs_remove_file(&dev->kobj, &class_attr->attr);
	return device_create_file(dev, wrapper);
}

/* Battery. */

static int battery_get(struct power_supply *psy, enum power_supply_property psp,
		       union power_supply_propval *val)
{
	struct board_session *s;

	if (psp != POWER_SUPPLY_PROP_STATUS)
		return -EINVAL;
	mutex_lock(&board_lock);
	s = session_of_current();
	val->intval = s ? s->status : board_status;
	mutex_unlock(&board_lock);
	return 0;
}

static ssize_t status_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	s64 at = ktime_get_ns();
	struct board_fault f = fault_for(DREVIN_BATTERY_STATUS);
	ssize_t ret = f.show_err ? -f.show_err : class_status->show(dev, class_status, buf);

	record(DREVIN_BATTERY_STATUS, DREVIN_OP_SHOW, at, buf, ret > 0 ? ret : 0, ret);
	return ret;
}

static enum power_supply_property battery_props[] = {
	POWER_SUPPLY_PROP_STATUS,
};

static const struct power_supply_desc battery_desc = {
	.name = "battery",
	.type = POWER_SUPPLY_TYPE_BATTERY,
	.properties = battery_props,
	.num_properties = ARRAY_SIZE(battery_props),
	.get_property = battery_get,
};

/* Sessions. */

static int status_from_name(const char *name)
{
	int i;

	for (i = 0; i < ARRAY_SIZE(status_names); i++) {
		if (status_names[i] && !strcmp(name, status_names[i]))
			return i;
	}
	return -EINVAL;
}

static int session_open(struct inode *inode, struct file *file)
{
	struct board_session *s = kzalloc(sizeof(*s), GFP_KERNEL);

	if (!s)
		return -ENOMEM;
	s->records = vmalloc(array_size(SESSION_RECORDS, sizeof(*s->records)));
	if (!s->records) {
		kfree(s);
		return -ENOMEM;
	}
	s->tgid = task_tgid_nr(current);
	s->stamp_ns = -1;
	s->status = POWER_SUPPLY_STATUS_DISCHARGING;
	mutex_lock(&board_lock);
	list_add(&s->node, &sessions);
	mutex_unlock(&board_lock);
	file->private_data = s;
	return 0;
}

static int session_release(struct inode *inode, struct file *file)
{
	struct board_session *s = file->private_data;

	mutex_lock(&board_lock);
	list_del(&s->node);
	mutex_unlock(&board_lock);
	vfree(s->records);
	kfree(s);
	return 0;
}

/*
 * Whole records from the one at offset `*pos` on. A record never changes
 * once counted, and the session lives as long as the file: only the count
 * needs the lock.
 */
static ssize_t session_read(struct file *file, char __user *buf, size_t len, loff_t *pos)
{
	struct board_session *s = file->private_data;
	const size_t size = sizeof(struct drevin_board_record);
	size_t first, n;

	if (*pos < 0 || *pos % size)
		return -EINVAL;
	first = *pos / size;
	mutex_lock(&board_lock);
	n = first < s->count ? min_t(size_t, s->count - first, len / size) : 0;
	mutex_unlock(&board_lock);
	if (n && copy_to_user(buf, &s->records[first], n * size))
		return -EFAULT;
	*pos += n * size;
	return n * size;
}

static int session_command(struct board_session *s, char *line)
{
	char *word = strsep(&line, " ");
	int attr, value, ret;
	char op[8];

	if (!strcmp(word, "clear") && !line) {
		memset(s->faults, 0, sizeof(s->faults));
		return 0;
	}
	if (!line)
		return -EINVAL;
	if (!strcmp(word, "status")) {
		ret = status_from_name(line);
		if (ret < 0)
			return ret;
		s->status = ret;
		return 0;
	}
	if (!strcmp(word, "stamp")) {
		s64 ns;

		ret = kstrtos64(line, 10, &ns);
		if (ret)
			return ret;
		s->stamp_ns = ns < 0 ? -1 : ns;
		return 0;
	}
	if (!strcmp(word, "fault")) {
		if (sscanf(line, "%d %7s %d", &attr, op, &value) != 3 || attr < 0 ||
		    attr >= DREVIN_ATTR_COUNT || value < 0 || value >= MAX_ERRNO)
			return -EINVAL;
		if (!strcmp(op, "store"))
			s->faults[attr].store_err = value;
		else if (!strcmp(op, "show"))
			s->faults[attr].show_err = value;
		else
			return -EINVAL;
		return 0;
	}
	if (!strcmp(word, "short")) {
		if (sscanf(line, "%d %d", &attr, &value) != 2 || attr < 0 ||
		    attr >= DREVIN_ATTR_COUNT || value < -1 || value >= (int)PAGE_SIZE)
			return -EINVAL;
		s->faults[attr].short_store = value + 1;
		return 0;
	}
	return -EINVAL;
}

/* One command per write; a trailing line feed is allowed. */
static ssize_t session_write(struct file *file, const char __user *buf, size_t len, loff_t *pos)
{
	struct board_session *s = file->private_data;
	char line[64];
	int ret;

	if (len == 0 || len >= sizeof(line))
		return -EINVAL;
	if (copy_from_user(line, buf, len))
		return -EFAULT;
	line[len] = '\0';
	strim(line);
	mutex_lock(&board_lock);
	ret = session_command(s, line);
	mutex_unlock(&board_lock);
	return ret < 0 ? ret : len;
}

static const struct file_operations session_fops = {
	.owner = THIS_MODULE,
	.open = session_open,
	.release = session_release,
	.read = session_read,
	.write = session_write,
	.llseek = default_llseek,
};

static ssize_t board_status_read(struct file *file, char __user *buf, size_t len, loff_t *pos)
{
	char text[16];
	int n;

	mutex_lock(&board_lock);
	n = scnprintf(text, sizeof(text), "%s\n", status_names[board_status]);
	mutex_unlock(&board_lock);
	return simple_read_from_buffer(buf, len, pos, text, n);
}

static ssize_t board_status_write(struct file *file, const char __user *buf, size_t len,
				  loff_t *pos)
{
	char text[16];
	int status;

	if (len == 0 || len >= sizeof(text))
		return -EINVAL;
	if (copy_from_user(text, buf, len))
		return -EFAULT;
	text[len] = '\0';
	status = status_from_name(strim(text));
	if (status < 0)
		return status;
	mutex_lock(&board_lock);
	board_status = status;
	mutex_unlock(&board_lock);
	power_supply_changed(battery);
	return len;
}

static const struct file_operations board_status_fops = {
	.owner = THIS_MODULE,
	.read = board_status_read,
	.write = board_status_write,
	.llseek = default_llseek,
};

/* Load and unload. */

static void remove_leds(int registered)
{
	while (registered-- > 0) {
		struct board_led *led = &leds[registered];

		device_remove_file(led->cdev.dev, &led->brightness);
		led_classdev_unregister(&led->cdev);
	}
}

static int add_leds(void)
{
	int i, ret;

	for (i = 0; i < ARRAY_SIZE(leds); i++) {
		struct board_led *led = &leds[i];

		led->cdev.max_brightness = LED_FULL;
		led->cdev.brightness_set = led_set;
		if (led->blink_attr >= 0)
			led->cdev.groups = blink_groups;
		ret = led_classdev_register(&leds_pdev->dev, &led->cdev);
		if (ret)
			goto fail;
		led->class_brightness = class_attribute(led->cdev.dev, "brightness");
		if (!led->class_brightness) {
			led_classdev_unregister(&led->cdev);
			ret = -ENOENT;
			goto fail;
		}
		led->brightness.show = brightness_show;
		led->brightness.store = brightness_store;
		ret = wrap_class_attribute(led->cdev.dev, led->class_brightness, &led->brightness);
		if (ret) {
			led_classdev_unregister(&led->cdev);
			goto fail;
		}
	}
	return 0;
fail:
	remove_leds(i);
	return ret;
}

static int add_battery(void)
{
	struct power_supply_config config = {};
	int ret;

	battery = power_supply_register(&charger_pdev->dev, &battery_desc, &config);
	if (IS_ERR(battery))
		return PTR_ERR(battery);
	class_status = class_attribute(&battery->dev, "status");
	if (!class_status) {
		power_supply_unregister(battery);
		return -ENOENT;
	}
	status_attr.show = status_show;
	ret = wrap_class_attribute(&battery->dev, class_status, &status_attr);
	if (ret)
		power_supply_unregister(battery);
	return ret;
}

static int __init drevin_board_init(void)
{
	int ret;

	leds_pdev = platform_device_register_simple("drevin-leds", -1, NULL, 0);
	if (IS_ERR(leds_pdev))
		return PTR_ERR(leds_pdev);
	charger_pdev = platform_device_register_simple("drevin-charger", -1, NULL, 0);
	if (IS_ERR(charger_pdev)) {
		ret = PTR_ERR(charger_pdev);
		goto no_charger;
	}
	ret = add_leds();
	if (ret)
		goto no_leds;
	ret = add_battery();
	if (ret)
		goto no_battery;
	debug_dir = debugfs_create_dir("drevin-board", NULL);
	/* Test processes of any user open their own sessions. */
	debugfs_create_file("session", 0666, debug_dir, NULL, &session_fops);
	debugfs_create_file("status", 0644, debug_dir, NULL, &board_status_fops);
	return 0;

no_battery:
	remove_leds(ARRAY_SIZE(leds));
no_leds:
	platform_device_unregister(charger_pdev);
no_charger:
	platform_device_unregister(leds_pdev);
	return ret;
}

static void __exit drevin_board_exit(void)
{
	debugfs_remove_recursive(debug_dir);
	device_remove_file(&battery->dev, &status_attr);
	power_supply_unregister(battery);
	remove_leds(ARRAY_SIZE(leds));
	platform_device_unregister(charger_pdev);
	platform_device_unregister(leds_pdev);
}

module_init(drevin_board_init);
module_exit(drevin_board_exit);
MODULE_DESCRIPTION("drevin board stand-in: LEDs and battery for tests");
MODULE_LICENSE("GPL");
